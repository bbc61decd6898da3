/*
 * Keeps one process-wide record of which caller owns acquisition. The first caller to acquire gets
 * it, and only that owner's release frees it. Each change of owner bumps a generation counter, so
 * two inspections can show that ownership changed between them even if the same caller holds it
 * again.
 */
#include "acquisition/ProcessLocalAcquisitionRegistry.h"

#include <unistd.h>

namespace corvale
{

ProcessLocalAcquisitionRegistry::Inspection ProcessLocalAcquisitionRegistry::inspect (const void* caller) const
{
    Inspection result;
    // Read before locking, because the process id does not depend on the guarded fields.
    result.processId = currentProcessId();
    const std::lock_guard<std::mutex> lock (mutex);
    result.generation = generation;
    result.hasOwner = owner != nullptr;
    result.ownerIsCaller = owner != nullptr && owner == caller;
    return result;
}

bool ProcessLocalAcquisitionRegistry::acquire (const void* caller)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (owner == nullptr)
    {
        owner = caller;
        // Re-acquiring by the current owner returns true without bumping the generation.
        ++generation;
        return true;
    }
    return owner == caller;
}

void ProcessLocalAcquisitionRegistry::release (const void* caller)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // A release from anyone but the current owner does nothing.
    if (owner == caller)
    {
        owner = nullptr;
        ++generation;
    }
}

std::int64_t ProcessLocalAcquisitionRegistry::currentProcessId() noexcept
{
    return static_cast<std::int64_t> (::getpid());
}

ProcessLocalAcquisitionRegistry& processLocalAcquisitionRegistry()
{
    static ProcessLocalAcquisitionRegistry registry;
    return registry;
}

} // namespace corvale
