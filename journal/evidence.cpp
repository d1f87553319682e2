/*
 * Works out, for each port a run opened, which of the settings asked of it are proven and by what.
 * RunEvidence makes one pass over the run's facts to gather opened ports, rates, counter reads and
 * line checks, then turns them into one Asked per port and passes that to EvidenceFor with the
 * port's kind. For the DUT of a data-path run, the wire check's blocks may then overrule the
 * answer. NotProvenLines runs afterwards on that result and words what is still NotShown.
 */
#include "journal/evidence.h"

#include <algorithm>

namespace journal {
namespace {

namespace comm = platform::comm;

// The Win32 modem-status bits a line test reads, as the journal records them.
std::uint8_t LineOf(std::uint32_t statusBit) {
    // Matches a single status bit exactly. A value with two bits set, or a bit not listed here,
    // gives 0, which adds nothing when the caller ORs it into its mask.
    switch (statusBit) {
        case comm::MS_CTS_ON: return kLineCts;
        case comm::MS_DSR_ON: return kLineDsr;
        case comm::MS_RING_ON: return kLineRi;
        case comm::MS_RLSD_ON: return kLineDcd;
    }
    return 0;
}

// The order of the tests decides: adapter facts win over a recorded `where`, and both win over the
// virtual bench flag. With none of the three the kind stays Unknown.
PortKind KindOf(const PortOpened& opened, bool virtualBench) {
    PortKind kind;
    if (opened.adapter) {
        kind.of = PortKind::Of::Local;
        kind.adapter = opened.adapter;
    } else if (!opened.where.empty()) {
        kind.of = PortKind::Of::Remote;
    } else if (virtualBench) {
        kind.of = PortKind::Of::VirtualBench;
    }
    return kind;
}

// The block of the wire check that showed this setting of the run on the wire; nullptr when none.
const WireMeasured* ShownBy(const Evidence& e, const comm::LineSettings& line,
                            const std::vector<const Entry*>& wire) {
    // The first matching block wins. A rate needs a rate block asked at the same baud. Data bits,
    // parity and stop bits need a framing block that agrees on all three, so a 7E1 block proves
    // each of them for a 7E1 run and none for an 8E1 run, though the parity is the same.
    for (const Entry* entry : wire) {
        const auto* block = std::get_if<WireMeasured>(&entry->fact);
        if (block == nullptr || block->verdict != WireVerdict::Shown) continue;
        if (e.setting == Setting::Rate && !block->framing && e.baud == block->asked.baud)
            return block;
        const bool framing = e.setting == Setting::DataBits || e.setting == Setting::Parity || e.setting == Setting::StopBits;
        if (framing && block->framing && block->asked.dataBits == line.dataBits && block->asked.parity == line.parity &&
            block->asked.stopBits == line.stopBits)
            return block;
    }
    return nullptr;
}

}  // namespace

std::vector<PortEvidence> RunEvidence(const RunModel& run, bool virtualBench, const std::vector<const Entry*>& wire) {
    const RunStarted& started = run.Started();
    // These pointers reach into the entries of `run.facts`, so the run must stay unchanged while
    // they are in use.
    std::vector<const PortOpened*> opened;
    std::vector<std::uint32_t> rates;
    std::vector<std::string> counted;
    std::uint8_t lines = 0;
    for (const Entry* entry : run.facts) {
        if (const auto* port = std::get_if<PortOpened>(&entry->fact); port != nullptr && port->opened) opened.push_back(port);
        if (const auto* rate = std::get_if<RateExchanged>(&entry->fact)) rates.push_back(rate->baud);
        if (const auto* read = std::get_if<CountersRead>(&entry->fact)) counted.push_back(read->role);
        if (const auto* line = std::get_if<LineChecked>(&entry->fact)) lines |= LineOf(line->bit);
    }
    // Settled over all opened ports before the loop below, so the order in which the ports were
    // opened does not matter.
    const bool partnerOpen = std::any_of(opened.begin(), opened.end(), [](const PortOpened* p) { return p->role == "partner"; });
    std::vector<PortEvidence> all;
    for (const PortOpened* port : opened) {
        Asked asked;
        if (started.dataPath) {
            asked.line = started.settings;
            asked.rates = rates;
        }
        asked.errorCounts = std::find(counted.begin(), counted.end(), port->role) != counted.end();
        // CTS and DSR are read on the partner, or on the DUT through a loopback plug; RI and DCD
        // on the DUT, which the Y-cable port drives.
        const bool readsHandshake = port->role == "partner" || (port->role == "DUT" && !partnerOpen);
        // With CTS and RI checked, `lines` is 1 | 4 = 5: an open partner is asked for 1 and the
        // DUT for 4; without a partner the DUT is asked for 5.
        if (readsHandshake) asked.modemLines |= lines & (kLineCts | kLineDsr);
        if (port->role == "DUT") asked.modemLines |= lines & (kLineRi | kLineDcd);
        std::vector<Evidence> evidence = EvidenceFor(KindOf(*port, virtualBench), asked);
        if (port->role == "DUT" && started.dataPath) {
            for (Evidence& e : evidence) {
                if (const WireMeasured* block = ShownBy(e, started.settings, wire)) {
                    e.proof = Proof::ShownOnWire;
                    e.reason = "the wire check's " + block->name + ": " + block->text;
                    // The driver table no longer decides this entry, so its row must not be cited
                    // beside the wire check's reason.
                    e.source.clear();
                }
            }
        }
        if (!evidence.empty()) all.push_back({port->role, port->port, std::move(evidence)});
    }
    return all;
}

std::vector<std::string> NotProvenLines(const std::vector<PortEvidence>& ports, const RunModel& run) {
    std::vector<std::string> lines;
    for (const PortEvidence& port : ports)
        for (const Evidence& e : port.evidence)
            if (e.proof == Proof::NotShown)
                lines.push_back("not proven: " + port.role + " " + port.port + " " + e.value + " is " +
                                ProofName(e.proof) + ": " + e.reason + " (" + e.source + ")");
    if (!lines.empty()) {
        // A run that has no end recorded yet is worded as "running".
        const RunEnded* ended = run.Ended();
        const std::string result = ended != nullptr ? ResultName(ended->result) : "running";
        lines.push_back("the run's result (" + result +
                        ") is the dialog's rule alone for these settings: nothing here shows them on the wire");
    }
    return lines;
}

}  // namespace journal
