#pragma once

class AudioInput;
class AudioOutput;

namespace AudioUtils {

// An acoustic echo canceller that a speaker and a microphone can share: the
// output tells it which speaker it hears, the input which microphone it
// cleans. Outputs and inputs only keep the attachment; nothing in the engine
// makes a canceller, so no audio path calls one.
class IAcousticEchoCanceller {
public:
    virtual ~IAcousticEchoCanceller() = default;

    virtual void setSpeaker(AudioOutput* speaker) = 0;
    virtual void setMicrophone(AudioInput* microphone) = 0;
};

}  // namespace AudioUtils
