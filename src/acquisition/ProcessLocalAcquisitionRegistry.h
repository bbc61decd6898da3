#pragma once

#include <cstdint>
#include <mutex>

namespace corvale
{

// One acquisition owner per host process: two instances of the plug-in in one host must
// not both open devices. The mutex guards only the two fields; nothing else is called under it.
class ProcessLocalAcquisitionRegistry
{
public:
    struct Inspection
    {
        std::int64_t processId = 0;
        std::uint64_t generation = 0;
        bool hasOwner = false;
        bool ownerIsCaller = false;
    };

    Inspection inspect (const void* caller) const;

    // Granted when nobody or the caller already owns the activation.
    bool acquire (const void* caller);
    void release (const void* caller);

    static std::int64_t currentProcessId() noexcept;

private:
    mutable std::mutex mutex;
    const void* owner = nullptr;
    std::uint64_t generation = 0;
};

// The process's registry, created on first use.
ProcessLocalAcquisitionRegistry& processLocalAcquisitionRegistry();

} // namespace corvale
