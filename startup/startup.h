// The layers a program runs on, chosen once at its start: a virtual bench (the built-in one or a
// bench file) or this computer's own. quintara, quintara.exe and quintara-cli all start here, so
// the choice is made one way in each.
#pragma once

#include <memory>
#include <string>

#include "platform/install.h"
#include "sim/bench.h"
#include "sim/installation.h"

namespace startup {

// What the command line chose.
struct Choice {
    bool virtualBench = false;
    std::string benchFile;  // empty: the built-in default bench
};

// The installed layers, kept while the object lives: the bench's or the operating system's.
// Destroy it after the last run has ended.
class Platform {
public:
    // The bench the layers are on; nullptr on this computer's own layers.
    sim::Bench* VirtualBench() const { return m_bench.get(); }

private:
    friend std::unique_ptr<Platform> Start(const Choice& choice, std::string* error);

    // Declared in this order so that the layers leave before the bench they stand on.
    std::unique_ptr<sim::Bench> m_bench;
    std::unique_ptr<sim::Installation> m_installation;
    std::unique_ptr<platform::Install> m_os;
};

// Loads the chosen bench and installs its layers, or installs the operating system's. nullptr
// when the bench file is refused, with the loader's text in *error (the file, the line and what
// is wrong), which the program prints after its own name.
std::unique_ptr<Platform> Start(const Choice& choice, std::string* error);

}  // namespace startup
