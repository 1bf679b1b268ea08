// The simulated detector shared by the device simulators: counts grow with
// integration time, carry a dark level and noise, and saturate at 65535.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fsdaqsim
{
enum class Scene
{
    Bright, // peak reaches full scale at about 20 ms
    Dim,    // at about 2 s
    Dark,   // no light
};

bool ParseScene(const std::string& text, Scene& scene);

struct SpectrumConfig
{
    int pixels = 2048;
    Scene scene = Scene::Bright;
    double darkOffset = 500.0; // counts
    double darkRate = 0.5;     // counts per ms
    double noiseSigma = 3.0;   // counts; 0 = exact
    // A detector's own noise instead of noiseSigma: gain > 0 makes the
    // collected charge (light and dark current, gain electrons a count)
    // Poisson-distributed, plus Gaussian read noise; the offset is noiseless.
    double gain = 0;         // electrons per count; 0: noiseSigma as above
    double readNoise = 8.0;  // counts, with gain
    double cloudPeriodS = 0; // > 0: the light dims to 10 % and back over this period
    std::uint64_t seed = 1;
};

class SimSpectrum
{
public:
    static constexpr double kFullScale = 65535.0;

    explicit SimSpectrum(const SpectrumConfig& config);

    // One spectrum of `timeMs` integration; every value is within 0..65535.
    std::vector<double> Shot(double timeMs);
    // The share of the scene's light reaching the detector now (1 without clouds).
    double Light() const;
    // Light counts per ms reaching a pixel (without dark signal).
    double SceneRate(int pixel) const;
    const SpectrumConfig& Config() const { return m_config; }

private:
    SpectrumConfig m_config;
    std::vector<double> m_rates;
    std::mt19937_64 m_rng;
    std::normal_distribution<double> m_noise{0.0, 1.0};
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};
} // namespace fsdaqsim
