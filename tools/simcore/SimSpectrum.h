// The simulated detector shared by the device simulators: counts grow with
// integration time, carry a dark level and noise, and saturate at 65535.
#pragma once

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
    std::uint64_t seed = 1;
};

class SimSpectrum
{
public:
    static constexpr double kFullScale = 65535.0;

    explicit SimSpectrum(const SpectrumConfig& config);

    // One spectrum at `timeMs`; every value is within 0..65535.
    std::vector<double> Shot(double timeMs);
    // Light counts per ms reaching a pixel (without dark signal).
    double SceneRate(int pixel) const;
    const SpectrumConfig& Config() const { return m_config; }

private:
    SpectrumConfig m_config;
    std::vector<double> m_rates;
    std::mt19937_64 m_rng;
    std::normal_distribution<double> m_noise{0.0, 1.0};
};
} // namespace fsdaqsim
