#include "SimSpectrum.h"

#include <algorithm>
#include <cmath>

namespace fsdaqsim
{
bool ParseScene(const std::string& text, Scene& scene)
{
    if (text == "bright")
        scene = Scene::Bright;
    else if (text == "dim")
        scene = Scene::Dim;
    else if (text == "dark")
        scene = Scene::Dark;
    else
        return false;
    return true;
}

namespace
{
double FullScaleTimeMs(Scene scene)
{
    return scene == Scene::Bright ? 20.0 : 2000.0;
}

// A lamp-like shape: a broad continuum with one strong line, peak value 1.
double LampShape(double x)
{
    const double continuum = 0.45 * std::exp(-std::pow((x - 0.45) / 0.25, 2.0));
    const double line = std::exp(-std::pow((x - 0.6) / 0.01, 2.0));
    return std::min(1.0, continuum + line);
}
} // namespace

SimSpectrum::SimSpectrum(const SpectrumConfig& config)
    : m_config(config), m_rates(std::max(config.pixels, 0), 0.0), m_rng(config.seed)
{
    if (m_config.scene == Scene::Dark)
        return;
    // Peak rate chosen so that dark + light reaches full scale at the scene's time.
    const double t = FullScaleTimeMs(m_config.scene);
    const double peakRate = (kFullScale - m_config.darkOffset - m_config.darkRate * t) / t;
    const int n = static_cast<int>(m_rates.size());
    for (int i = 0; i < n; ++i)
        m_rates[i] = peakRate * LampShape(n > 1 ? static_cast<double>(i) / (n - 1) : 0.0);
}

double SimSpectrum::SceneRate(int pixel) const
{
    return (pixel >= 0 && pixel < static_cast<int>(m_rates.size())) ? m_rates[pixel] : 0.0;
}

double SimSpectrum::Light() const
{
    if (m_config.cloudPeriodS <= 0)
        return 1.0;
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // Clear sky at the start, a cloud at half the period.
    return 0.55 + 0.45 * std::cos(2.0 * M_PI * s / m_config.cloudPeriodS);
}

std::vector<double> SimSpectrum::Shot(double timeMs)
{
    std::vector<double> out(m_rates.size());
    const double t = std::max(timeMs, 0.0);
    const double light = Light();
    for (size_t i = 0; i < out.size(); ++i)
    {
        const double collected = m_config.darkRate * t + m_rates[i] * light * t;
        double v = m_config.darkOffset + collected;
        if (m_config.gain > 0)
        {
            // Charge is counted in electrons; a count is `gain` of them.
            std::poisson_distribution<long long> shot(std::max(collected * m_config.gain, 1e-9));
            v = m_config.darkOffset + static_cast<double>(shot(m_rng)) / m_config.gain +
                m_config.readNoise * m_noise(m_rng);
        }
        else if (m_config.noiseSigma > 0)
            v += m_config.noiseSigma * m_noise(m_rng);
        out[i] = std::clamp(std::round(v), 0.0, kFullScale);
    }
    return out;
}
} // namespace fsdaqsim
