/*
 * Builds the bench before the layers that refer to it. A load that yields no bench returns nullptr
 * with no layers installed, and this computer's own path leaves *error untouched.
 */
#include "startup/startup.h"

namespace startup {

std::unique_ptr<Platform> Start(const Choice& choice, std::string* error) {
    std::unique_ptr<Platform> started(new Platform);
    if (!choice.virtualBench) {
        started->m_os = std::make_unique<platform::Install>();
        return started;
    }
    started->m_bench =
        choice.benchFile.empty() ? sim::Bench::Default() : sim::Bench::LoadFile(choice.benchFile, error);
    if (started->m_bench == nullptr) return nullptr;
    started->m_installation = std::make_unique<sim::Installation>(*started->m_bench);
    return started;
}

}  // namespace startup
