/*
 * Turns bench text into a configuration and a running model, and passes queries and plug changes
 * on to that model. LoadFile and Default both go through Parse, so a bench from disk and the
 * built-in one meet the same checks. The bench owns both the configuration and the model made from
 * it.
 */
#include "sim/bench.h"

#include <fstream>
#include <sstream>

namespace sim {

std::unique_ptr<Bench> Bench::LoadFile(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // An empty file marks only `text` as failed, not `file`, so it goes on to the parser as empty
    // text.
    if (file) text << file.rdbuf();
    if (!file || file.bad()) {
        if (error != nullptr) *error = path + ": cannot read the file";
        return nullptr;
    }
    return Parse(text.str(), path, error);
}

std::unique_ptr<Bench> Bench::Parse(std::string_view json, const std::string& fileName,
                                    std::string* error) {
    // Gives the parser a place for its message when the caller wants none.
    std::string ignored;
    std::optional<BenchConfig> config =
        ParseBenchConfig(json, fileName, error != nullptr ? error : &ignored);
    if (!config) return nullptr;
    return std::make_unique<Bench>(std::move(*config));
}

std::unique_ptr<Bench> Bench::Default() {
    // A unit test keeps the built-in file valid, so this cannot fail in a released build.
    return Parse(DefaultBenchJson(), "default.json", nullptr);
}

Bench::Bench(BenchConfig config)
    : m_config(std::move(config)), m_model(std::make_unique<Model>(m_config)) {}

std::vector<std::wstring> Bench::PortNames() const {
    std::vector<std::wstring> names;
    for (const PortConfig& port : m_config.ports) names.push_back(port.name);
    return names;
}

bool Bench::Unplug(std::wstring_view port) { return m_model->Unplug(port); }
bool Bench::Plug(std::wstring_view port) { return m_model->Plug(port); }

std::vector<platform::comm::Dcb> Bench::AppliedStates(std::wstring_view port) const {
    std::vector<platform::comm::Dcb> states;
    for (const AppliedState& state : m_model->StateLog(port)) states.push_back(state.dcb);
    return states;
}

std::vector<AppliedState> Bench::StateLog(std::wstring_view port) const {
    return m_model->StateLog(port);
}

bool Bench::IsOpen(std::wstring_view port) const { return m_model->IsOpen(port); }

int Bench::OpenHandleCount() const { return m_model->OpenHandleCount(); }

}  // namespace sim
