#pragma once

// Objective quality measures of decoded speech against its original, for the
// vocoder's end-to-end tests. A vocoder does not keep the waveform, so nothing
// here compares samples: the decoded speech is aligned on the 10 ms energy
// contours, and then compared by its LPC spectral envelopes, its voicing and
// pitch, and its energy. A run of Codec2 (libcodec2) on the same speech serves
// as the reference of what a vocoder of the same rate achieves.

#include <codec2/codec2.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace melpe {
namespace Quality {

constexpr int kHop = 80;       // 10 ms
constexpr int kMaxLag = 2000;  // 250 ms

// Energy in dB of each 10 ms frame starting at offset (frames past the end are
// left out).
inline std::vector<double> energyContour(const std::vector<int16_t>& x, size_t offset = 0) {
    std::vector<double> out;
    for (size_t pos = offset; pos + kHop <= x.size(); pos += kHop) {
        double e = 0;
        for (int n = 0; n < kHop; ++n) {
            e += static_cast<double>(x[pos + n]) * x[pos + n];
        }
        out.push_back(10.0 * std::log10(e / kHop + 1.0));
    }
    return out;
}

inline double correlation(const std::vector<double>& a, const std::vector<double>& b, size_t n) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= n;
    mb /= n;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0.0;
}

// The delay (samples, 0..250 ms) of decoded behind original that best
// correlates their 10 ms energy contours.
inline int alignDelay(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded) {
    const std::vector<double> ref = energyContour(original);
    // Prefix sums of the decoded energy give any shifted contour at once.
    std::vector<double> prefix(decoded.size() + 1, 0.0);
    for (size_t i = 0; i < decoded.size(); ++i) {
        prefix[i + 1] = prefix[i] + static_cast<double>(decoded[i]) * decoded[i];
    }
    int best = 0;
    double bestCorr = -2;
    std::vector<double> shifted;
    for (int lag = 0; lag <= kMaxLag; ++lag) {
        shifted.clear();
        for (size_t f = 0; f < ref.size(); ++f) {
            const size_t start = lag + f * kHop;
            if (start + kHop > decoded.size()) {
                break;
            }
            shifted.push_back(10.0 * std::log10((prefix[start + kHop] - prefix[start]) / kHop + 1.0));
        }
        const double c = correlation(ref, shifted, std::min(ref.size(), shifted.size()));
        if (c > bestCorr) {
            bestCorr = c;
            best = lag;
        }
    }
    return best;
}

// The decoded speech moved back by its delay, to the original's length.
inline std::vector<int16_t> aligned(const std::vector<int16_t>& decoded, int delay, size_t length) {
    std::vector<int16_t> out(length, 0);
    for (size_t i = 0; i < length && i + delay < decoded.size(); ++i) {
        out[i] = decoded[i + delay];
    }
    return out;
}

// Whether each 10 ms frame of the original is active (within 35 dB of the
// loudest).
inline std::vector<bool> activeFrames(const std::vector<int16_t>& original) {
    const std::vector<double> e = energyContour(original);
    const double top = e.empty() ? 0 : *std::max_element(e.begin(), e.end());
    std::vector<bool> out(e.size());
    for (size_t i = 0; i < e.size(); ++i) {
        out[i] = e[i] >= top - 35.0;
    }
    return out;
}

// Order-10 LPC envelope (dB, 256 points over 0..4 kHz, normalised to 0 dB
// mean) of a 240-sample Hamming-windowed segment.
inline std::vector<double> lpcEnvelope(const int16_t* x) {
    constexpr int N = 240;
    double w[N];
    for (int n = 0; n < N; ++n) {
        w[n] = x[n] * (0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / (N - 1)));
    }
    double r[11];
    for (int k = 0; k <= 10; ++k) {
        r[k] = 0;
        for (int n = k; n < N; ++n) {
            r[k] += w[n] * w[n - k];
        }
    }
    r[0] = r[0] * (1.0 + 1e-9) + 1e-3;  // a touch of white noise keeps silence finite
    double a[11] = {1.0};
    double err = r[0];
    for (int i = 1; i <= 10; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) {
            acc += a[j] * r[i - j];
        }
        const double k = -acc / err;
        double next[11];
        for (int j = 1; j < i; ++j) {
            next[j] = a[j] + k * a[i - j];
        }
        for (int j = 1; j < i; ++j) {
            a[j] = next[j];
        }
        a[i] = k;
        err *= (1.0 - k * k);
    }
    std::vector<double> env(256);
    double mean = 0;
    for (int f = 0; f < 256; ++f) {
        const std::complex<double> z = std::polar(1.0, -std::numbers::pi * f / 256.0);
        std::complex<double> s = 1.0, zk = 1.0;
        for (int k = 1; k <= 10; ++k) {
            zk *= z;
            s += a[k] * zk;
        }
        env[f] = -10.0 * std::log10(std::norm(s));
        mean += env[f];
    }
    mean /= 256;
    for (double& v : env) {
        v -= mean;
    }
    return env;
}

// Mean log-spectral distance (dB) over the active frames, windows every 80
// samples.
inline double meanLsd(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded) {
    const std::vector<bool> active = activeFrames(original);
    double sum = 0;
    int count = 0;
    for (size_t f = 0; f < active.size(); ++f) {
        const size_t start = f * kHop;
        if (!active[f] || start + 240 > original.size() || start + 240 > decoded.size()) {
            continue;
        }
        const std::vector<double> a = lpcEnvelope(original.data() + start);
        const std::vector<double> b = lpcEnvelope(decoded.data() + start);
        double d = 0;
        for (int i = 0; i < 256; ++i) {
            d += (a[i] - b[i]) * (a[i] - b[i]);
        }
        sum += std::sqrt(d / 256);
        ++count;
    }
    return count ? sum / count : 0.0;
}

// Double-precision pitch estimator: the normalised autocorrelation of a 40 ms
// window around centre at lags 20..160; its best lag and peak.
inline bool estimatePitch(const std::vector<int16_t>& x, long centre, double& period, double& peak) {
    const long start = centre - 160;
    if (start < 80 || centre + 240 >= static_cast<long>(x.size())) {
        return false;
    }
    peak = -1;
    for (int lag = 20; lag <= 160; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int n = 0; n < 320; ++n) {
            const double u = x[start + n - lag / 2];
            const double v = x[start + n - lag / 2 + lag];
            xy += u * v;
            xx += u * u;
            yy += v * v;
        }
        const double r = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
        if (r > peak) {
            peak = r;
            period = lag;
        }
    }
    return true;
}

struct VoicingAndPitch {
    int clearlyVoiced = 0;  // original's peak >= 0.8
    int keptVoiced = 0;     // of those, decoded peak >= 0.5
    int pitchWithin = 0;    // of those voiced in both, pitch within the tolerance
};

// Voicing and pitch of the decoded speech on the frames (every 160 samples)
// that are clearly voiced in the original.
inline VoicingAndPitch compareVoicing(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded,
                                      double tolerance) {
    VoicingAndPitch v;
    for (long centre = 400; centre + 400 < static_cast<long>(original.size()); centre += 160) {
        double p0 = 0, k0 = 0, p1 = 0, k1 = 0;
        if (!estimatePitch(original, centre, p0, k0) || k0 < 0.8) {
            continue;
        }
        ++v.clearlyVoiced;
        if (!estimatePitch(decoded, centre, p1, k1) || k1 < 0.5) {
            continue;
        }
        ++v.keptVoiced;
        v.pitchWithin += std::fabs(p1 - p0) <= tolerance * p0;
    }
    return v;
}

struct EnergyMatch {
    double correlation = 0;
    double meanAbsDifferenceDb = 0;
};

inline EnergyMatch compareEnergy(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded) {
    const std::vector<double> a = energyContour(original);
    const std::vector<double> b = energyContour(decoded);
    const std::vector<bool> active = activeFrames(original);
    std::vector<double> x, y;
    double diff = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (active[i]) {
            x.push_back(a[i]);
            y.push_back(b[i]);
            diff += std::fabs(a[i] - b[i]);
        }
    }
    EnergyMatch m;
    m.correlation = correlation(x, y, x.size());
    m.meanAbsDifferenceDb = x.empty() ? 0 : diff / x.size();
    return m;
}

// Codec2 at the given mode over the speech (encode then decode).
inline std::vector<int16_t> runCodec2(const std::vector<int16_t>& speech, int mode) {
    CODEC2* c2 = codec2_create(mode);
    const int n = codec2_samples_per_frame(c2);
    std::vector<unsigned char> bits(static_cast<size_t>(codec2_bytes_per_frame(c2)));
    std::vector<int16_t> out;
    std::vector<int16_t> frame(static_cast<size_t>(n));
    std::vector<int16_t> block(static_cast<size_t>(n));
    for (size_t pos = 0; pos + n <= speech.size(); pos += n) {
        std::copy(speech.begin() + pos, speech.begin() + pos + n, block.begin());
        codec2_encode(c2, bits.data(), block.data());
        codec2_decode(c2, frame.data(), bits.data());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    codec2_destroy(c2);
    return out;
}

}  // namespace Quality
}  // namespace melpe
