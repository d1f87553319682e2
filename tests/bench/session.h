// A virtual bench with the real dialog running on its own UI thread, and an operator at it.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "cli/operator.h"
#include "sim/bench.h"
#include "sim/installation.h"

namespace benchtest {

using namespace std::chrono_literals;

// Loads benches/<name>.json; fails the test when the file is refused.
inline std::unique_ptr<sim::Bench> LoadBench(const std::string& name) {
    std::string error;
    auto bench = sim::Bench::LoadFile(std::string(QUINTARA_BENCHES_DIR) + "/" + name + ".json", &error);
    EXPECT_NE(bench, nullptr) << error;
    return bench;
}

struct Choice {
    bool loopback = false;
    bool yCable = false;
};

class Session {
public:
    explicit Session(std::unique_ptr<sim::Bench> bench) : m_bench(std::move(bench)) {
        m_installation = std::make_unique<sim::Installation>(*m_bench);
        m_ui = std::async(std::launch::async, [this] { return m_dialog.DoModal(); });
        EXPECT_EQ(op.WaitForDialog(10s), &m_dialog);
    }
    explicit Session(const std::string& benchName) : Session(LoadBench(benchName)) {}

    ~Session() {
        if (m_ui.valid()) Close();
        EXPECT_EQ(platform::afx::AfxLiveWorkerCount(), 0);
        m_installation.reset();
    }

    // Selects the bench's roles and the options, as an operator would before "Run Test".
    void Choose(const Choice& choice) {
        const sim::Roles& roles = m_bench->GetRoles();
        const std::wstring& dut = choice.loopback ? roles.loopback : roles.dut;
        if (!dut.empty()) {
            ASSERT_TRUE(op.SelectPort(m_dialog.m_cbDevice1, dut));
        }
        if (!choice.loopback && !roles.partner.empty()) {
            ASSERT_TRUE(op.SelectPort(m_dialog.m_cbDevice2, roles.partner));
        }
        if (choice.yCable && !choice.loopback && !roles.yCable.empty()) {
            ASSERT_TRUE(op.SelectPort(m_dialog.m_cbYCableDevice, roles.yCable));
        }
        op.SetCheck(m_dialog.m_chkLoopback, choice.loopback);
        op.SetCheck(m_dialog.m_chkYCable, choice.yCable);
    }

    // "Run Test", then the end of the sequence.
    void RunToEnd(std::chrono::seconds limit = 60s) {
        op.Click(m_dialog.m_btnRun);
        ASSERT_TRUE(op.WaitForSequenceEnd(limit)) << "the sequence did not end";
    }

    // Closes the dialog (Escape) and waits for DoModal; returns how long that took.
    std::chrono::milliseconds Close() {
        const auto start = std::chrono::steady_clock::now();
        op.PressEscape();
        WaitClosed();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    // Waits for DoModal to return, however the dialog was ended; its result.
    std::intptr_t WaitClosed() {
        EXPECT_EQ(m_ui.wait_for(30s), std::future_status::ready) << "the dialog did not close";
        return m_ui.get();
    }

    CQuintaraDlg& Dialog() { return m_dialog; }
    sim::Bench& Bench() { return *m_bench; }

    cli::Operator op;  // first, so that it observes the dialog from its start

private:
    std::unique_ptr<sim::Bench> m_bench;
    std::unique_ptr<sim::Installation> m_installation;
    CQuintaraDlg m_dialog;
    std::future<std::intptr_t> m_ui;
};

}  // namespace benchtest
