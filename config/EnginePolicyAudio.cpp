/*
 * Builds the read-and-write tables for the audio section and its sub-sections. Each table is a
 * function-local static, built once on first use and shared by every later read and write. The
 * section table is built with ReadStart::afterReset, so a read starts from the defaults. The five
 * sub-section tables use ReadStart::overCurrent and rely on the section step to reset them first,
 * so a partial sub-object such as {"aec":{"enabled":true}} leaves speakerTailMs at 60. No value is
 * range-checked on the way in.
 */
#include "config/EnginePolicyAudio.h"

namespace ConfigurationObjects {

const FieldTable<Aec>& Aec::fields() {
    // mode is an enumeration, so it takes numbers only. speakerTailMs, as a 32-bit integer, also
    // takes booleans: true reads as 1.
    static const auto table = FieldTable<Aec>(ReadStart::overCurrent)
                                  .field("enabled", &Aec::enabled)
                                  .field("mode", &Aec::mode)
                                  .field("speakerTailMs", &Aec::speakerTailMs)
                                  .field("cng", &Aec::cng);
    return table;
}

const FieldTable<Vad>& Vad::fields() {
    static const auto table =
        FieldTable<Vad>(ReadStart::overCurrent).field("enabled", &Vad::enabled).field("mode", &Vad::mode);
    return table;
}

const FieldTable<AndroidAudio>& AndroidAudio::fields() {
    using A = AndroidAudio;
    // All eight members are plain 32-bit integers in the platform's own numbering, and nothing
    // here checks them against that platform's constants.
    static const auto table = FieldTable<A>(ReadStart::overCurrent)
                                  .field("api", &A::api)
                                  .field("sharingMode", &A::sharingMode)
                                  .field("performanceMode", &A::performanceMode)
                                  .field("usage", &A::usage)
                                  .field("contentType", &A::contentType)
                                  .field("inputPreset", &A::inputPreset)
                                  .field("sessionId", &A::sessionId)
                                  .field("engineMode", &A::engineMode);
    return table;
}

const FieldTable<Agc>& Agc::fields() {
    // One table serves both inputAgc and outputAgc. Each member is its own keyed section, so
    // setting one leaves the other at its defaults.
    static const auto table = FieldTable<Agc>(ReadStart::overCurrent)
                                  .field("enabled", &Agc::enabled)
                                  .field("minLevel", &Agc::minLevel)
                                  .field("maxLevel", &Agc::maxLevel)
                                  .field("compressionGainDb", &Agc::compressionGainDb)
                                  .field("enableLimiter", &Agc::enableLimiter)
                                  .field("targetLevelDb", &Agc::targetLevelDb);
    return table;
}

const FieldTable<Denoiser>& Denoiser::fields() {
    // mix and vadGate are single-precision floats, so a value such as 0.3 is stored and written
    // back as the nearest float. Neither is clamped to its range here.
    static const auto table = FieldTable<Denoiser>(ReadStart::overCurrent)
                                  .field("mix", &Denoiser::mix)
                                  .field("model", &Denoiser::model)
                                  .field("vadGate", &Denoiser::vadGate);
    return table;
}

const FieldTable<EnginePolicyAudio>& EnginePolicyAudio::fields() {
    using A = EnginePolicyAudio;
    // Only this table starts from the defaults, so a read of the whole section drops every earlier
    // value, including registry entries and the denoiser model. Its sixteen entries give the
    // sixteen keys the writer produces.
    static const auto table = FieldTable<A>(ReadStart::afterReset)
                                  .field("enabled", &A::enabled)
                                  .field("hardwareEnabled", &A::hardwareEnabled)
                                  .field("internalRate", &A::internalRate)
                                  .field("internalChannels", &A::internalChannels)
                                  .field("muteTxOnTx", &A::muteTxOnTx)
                                  .section("aec", &A::aec)
                                  .section("vad", &A::vad)
                                  .section("android", &A::android)
                                  .section("inputAgc", &A::inputAgc)
                                  .section("outputAgc", &A::outputAgc)
                                  .field("denoiseInput", &A::denoiseInput)
                                  .field("denoiseOutput", &A::denoiseOutput)
                                  .section("denoiser", &A::denoiser)
                                  .field("saveInputPcm", &A::saveInputPcm)
                                  .field("saveOutputPcm", &A::saveOutputPcm)
                                  .section("registry", &A::registry);
    return table;
}

}  // namespace ConfigurationObjects
