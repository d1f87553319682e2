// A virtual bench: ports, cables, plugs and faults read from a bench file, running in real time.
//
// A bench is loaded whole or not at all: any fault in its file refuses it, with the file and line
// in the error. Make it the process's port and device layers with sim::Installation
// (sim/installation.h). Every member is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comm/comm.h"
#include "sim/bench_config.h"
#include "sim/model.h"

namespace sim {

class Bench {
public:
    // Reads a bench file. nullptr on failure, with *error (if given) set to
    // "<path>:<line>: <what is wrong>", or "<path>: <why>" when the file cannot be read.
    static std::unique_ptr<Bench> LoadFile(const std::string& path, std::string* error);

    // The same from text; fileName only names the text in errors.
    static std::unique_ptr<Bench> Parse(std::string_view json, const std::string& fileName,
                                        std::string* error);

    // The bench built in from benches/default.json: every stage passes.
    static std::unique_ptr<Bench> Default();

    explicit Bench(BenchConfig config);

    const std::string& Name() const { return m_config.name; }
    const std::string& Description() const { return m_config.description; }
    const Roles& GetRoles() const { return m_config.roles; }
    // The names of the bench's ports, in file order, plugged in or not.
    std::vector<std::wstring> PortNames() const;

    // Takes the port off the device list (open handles to it fail from now on) or puts it back,
    // and sends the removal or arrival notices (once a sim::Installation is in force). false,
    // and nothing sent, for an unknown port or one already in that state. Never call from inside
    // a notice handler of the same bench's port change.
    bool Unplug(std::wstring_view port);
    bool Plug(std::wstring_view port);

    // Every DCB passed to SetState on the port, in call order, accepted or not: the last
    // kStateLogLength of them, so that a bench left running for a whole shift stays its size (a
    // sequence makes fewer than a hundred).
    std::vector<platform::comm::Dcb> AppliedStates(std::wstring_view port) const;
    // The same with whether the port accepted each.
    std::vector<AppliedState> StateLog(std::wstring_view port) const;
    bool IsOpen(std::wstring_view port) const;
    // Handles opened and not yet closed, on all ports (a handle of an unplugged port counts
    // until it is closed).
    int OpenHandleCount() const;

    // What the port and device backends call.
    Model& GetModel() { return *m_model; }

private:
    BenchConfig m_config;
    std::unique_ptr<Model> m_model;
};

// The text of benches/default.json, built into the library.
std::string_view DefaultBenchJson();

}  // namespace sim
