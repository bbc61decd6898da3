#include "bridge/FeasibilityAudioBridge.h"

namespace corvale
{

struct FeasibilityAudioBridge::Bank
{
};

FeasibilityAudioBridge::FeasibilityAudioBridge() = default;
FeasibilityAudioBridge::~FeasibilityAudioBridge() = default;

bool FeasibilityAudioBridge::prepareHost (double, int, int) { return false; }
void FeasibilityAudioBridge::releaseHost() {}
AudioInputStreamPreparationResult FeasibilityAudioBridge::prepareForStream (const AudioInputStreamFacts&)
{
    return AudioInputStreamPreparationResult::Rejected;
}
void FeasibilityAudioBridge::beginStreamTransition (AudioInputStreamTransitionReason) noexcept {}
void FeasibilityAudioBridge::noteProducerStopped (std::uint64_t) noexcept {}
void FeasibilityAudioBridge::confirmProducerDeviceLoss (std::uint64_t) noexcept {}
void FeasibilityAudioBridge::releaseFromStream() {}
AudioInputBlockConsumer* FeasibilityAudioBridge::getRealtimeInputConsumer() noexcept { return nullptr; }
void FeasibilityAudioBridge::processInputBlock (const float* const*, int, int, const AudioInputBlockContext&) noexcept {}
void FeasibilityAudioBridge::processHostBlock (juce::AudioBuffer<float>& buffer, bool, std::uint64_t,
                                               std::uint64_t) noexcept
{
    buffer.clear();
}
void FeasibilityAudioBridge::reportHostBlockContractViolation() noexcept {}
std::uint64_t FeasibilityAudioBridge::currentHostTimeNanoseconds() noexcept { return 0; }
FeasibilityTransportDelay FeasibilityAudioBridge::calculateTransportDelay (double, double, int, int, int) noexcept
{
    return {};
}
LatencyComparison FeasibilityAudioBridge::calculateLatencyComparison (double, double, int, int, int, bool,
                                                                      std::uint64_t, int, bool) noexcept
{
    return {};
}
void FeasibilityAudioBridge::setDeviceInputLatencySamples (int) noexcept {}
int FeasibilityAudioBridge::getReportedLatencySamples() const noexcept { return 0; }
void FeasibilityAudioBridge::requestTransportPolicy (AudioTransportPolicy, AudioInputStreamTransitionReason) noexcept {}
bool FeasibilityAudioBridge::consumeAutomaticProtectedFallbackRequest() noexcept { return false; }
void FeasibilityAudioBridge::markAutomaticProtectedFallbackPerformed() noexcept {}
FeasibilityBridgeDiagnostics FeasibilityAudioBridge::getDiagnostics() const noexcept { return {}; }
bool FeasibilityAudioBridge::incrementActivationCounter (std::atomic<std::uint64_t>&, std::uint64_t) noexcept
{
    return false;
}
void FeasibilityAudioBridge::recordWork (std::int64_t, int, double) noexcept {}
void FeasibilityAudioBridge::completeProducerCallback (std::uint64_t) noexcept {}

} // namespace corvale
