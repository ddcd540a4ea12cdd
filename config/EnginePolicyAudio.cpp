#include "config/EnginePolicyAudio.h"

namespace ConfigurationObjects {

const FieldTable<Aec>& Aec::fields() {
    static const auto table = FieldTable<Aec>()
                                  .field("enabled", &Aec::enabled, false)
                                  .field("mode", &Aec::mode, Aec::amDefault)
                                  .field("speakerTailMs", &Aec::speakerTailMs, 60)
                                  .field("cng", &Aec::cng, true);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Aec)

const FieldTable<Vad>& Vad::fields() {
    static const auto table =
        FieldTable<Vad>().field("enabled", &Vad::enabled, false).field("mode", &Vad::mode, Vad::vmQuality);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Vad)

const FieldTable<AndroidAudio>& AndroidAudio::fields() {
    using A = AndroidAudio;
    static const auto table = FieldTable<A>()
                                  .field("api", &A::api, 0)
                                  .field("sharingMode", &A::sharingMode, 0)
                                  .field("performanceMode", &A::performanceMode, 12)
                                  .field("usage", &A::usage, 2)
                                  .field("contentType", &A::contentType, 1)
                                  .field("inputPreset", &A::inputPreset, 7)
                                  .field("sessionId", &A::sessionId, -9999)
                                  .field("engineMode", &A::engineMode, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(AndroidAudio)

const FieldTable<Agc>& Agc::fields() {
    static const auto table = FieldTable<Agc>()
                                  .field("enabled", &Agc::enabled, false)
                                  .field("minLevel", &Agc::minLevel, 0)
                                  .field("maxLevel", &Agc::maxLevel, 255)
                                  .field("compressionGainDb", &Agc::compressionGainDb, 25)
                                  .field("enableLimiter", &Agc::enableLimiter, false)
                                  .field("targetLevelDb", &Agc::targetLevelDb, 3);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Agc)

const FieldTable<Denoiser>& Denoiser::fields() {
    static const auto table = FieldTable<Denoiser>()
                                  .field("mix", &Denoiser::mix, 1.0f)
                                  .field("model", &Denoiser::model, "")
                                  .field("vadGate", &Denoiser::vadGate, 0.0f);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Denoiser)

const FieldTable<EnginePolicyAudio>& EnginePolicyAudio::fields() {
    using A = EnginePolicyAudio;
    static const auto table = FieldTable<A>()
                                  .field("enabled", &A::enabled, true)
                                  .field("hardwareEnabled", &A::hardwareEnabled, true)
                                  .field("internalRate", &A::internalRate, 16000)
                                  .field("internalChannels", &A::internalChannels, 2)
                                  .field("muteTxOnTx", &A::muteTxOnTx, false)
                                  .section("aec", &A::aec)
                                  .section("vad", &A::vad)
                                  .section("android", &A::android)
                                  .section("inputAgc", &A::inputAgc)
                                  .section("outputAgc", &A::outputAgc)
                                  .field("denoiseInput", &A::denoiseInput, false)
                                  .field("denoiseOutput", &A::denoiseOutput, false)
                                  .section("denoiser", &A::denoiser)
                                  .field("saveInputPcm", &A::saveInputPcm, false)
                                  .field("saveOutputPcm", &A::saveOutputPcm, false)
                                  .section("registry", &A::registry);
    return table;
}

void EnginePolicyAudio::clear() {
    fields().clear(*this);
}

void to_json(json& j, const EnginePolicyAudio& o) {
    EnginePolicyAudio::fields().write(j, o);
}

// Always starts from the defaults, so nothing from before the read survives,
// whoever calls it.
void from_json(const json& j, EnginePolicyAudio& o) {
    o.clear();
    EnginePolicyAudio::fields().read(j, o);
}

}  // namespace ConfigurationObjects
