/*
 * Words the outcome of one remote port probe as a single entry of the pre-flight report.
 * CheckRemotePort runs the probe and passes its result on to ReportRemoteProbe, which parses the
 * name a second time for the host and port its texts need, then picks an ok line or a problem with
 * its fix by the kind of result. The text the server or the system gave refines the choice.
 * Nothing is kept here between calls: the findings gather in the caller's Report.
 */
#include "cli/doctor_remote.h"

#include <system_error>

#include "platform/net/socket.h"

namespace cli::doctor {
namespace {

using platform::comm::RemoteProbe;

// "HOST:PORT" as a connection names it, an IPv6 literal in brackets.
std::string Address(const platform::comm::RemotePortName& name) {
    // A colon in the host marks an IPv6 literal, since host names and IPv4 addresses have none.
    // Host fd00::5 with port 4001 gives [fd00::5]:4001, while rack gives rack:4001; without the
    // brackets the port would read as one more group of the address.
    const std::string host = name.host.find(':') != std::string::npos ? "[" + name.host + "]" : name.host;
    return host + ":" + std::to_string(name.port);
}

// Plain substring search that respects case, so the phrases passed in must be spelled as the
// server sends them.
bool Says(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

}  // namespace

bool IsRemotePort(std::wstring_view name) { return platform::comm::IsRemotePortName(name); }

void ReportRemoteProbe(const std::string& label, std::wstring_view name, const RemoteProbe& probe, Report& report) {
    std::string why;
    const std::optional<platform::comm::RemotePortName> parsed = platform::comm::ParseRemotePortName(name, &why);
    // Either sign of a bad name is enough. The test of parsed also guards every dereference below,
    // should a caller pass a probe that does not belong to this name.
    if (probe.result == RemoteProbe::Result::BadName || !parsed) {
        // The probe's own explanation wins; the parser's is the fallback, and with both empty the
        // message ends without a colon.
        const std::string detail = !probe.detail.empty() ? probe.detail : why;
        report.Problem(label + " is not a remote port name" + (detail.empty() ? "" : ": " + detail),
                       "write it rfc2217://HOST:PORT, the host a name or an address, an IPv6 address in brackets "
                       "(rfc2217://[fd00::5]:4001)");
        return;
    }
    const std::string address = Address(*parsed);
    const std::string port = std::to_string(parsed->port);
    // For port 4001 this reads "accepter: telnet(rfc2217),tcp,4001", the line to look for in the
    // server's configuration.
    const std::string accepter = "accepter: telnet(rfc2217),tcp," + port;
    // Error numbers for the same network failure differ between systems, so the comparisons below
    // go through this table and not through errno constants.
    const platform::net::SystemCodes& codes = platform::net::Codes();
    switch (probe.result) {
    case RemoteProbe::Result::Answers:
        report.Ok(label + ": the server at " + address + " answers and speaks RFC 2217" +
                  (probe.signature.empty() ? "" : " (" + probe.signature + ")") + ", and no other client holds it");
        return;
    case RemoteProbe::Result::NotReached: {
        // A zero osError means there is no system text to add, so the parenthesis is left out
        // altogether.
        const std::string error =
            probe.osError != 0 ? " (" + std::system_category().message(static_cast<int>(probe.osError)) + ")" : "";
        if (probe.osError == codes.connectionRefused) {
            report.Problem(label + ": nothing listens at " + address + error,
                           "start ser2net on " + parsed->host + " (systemctl start ser2net, or the labgrid exporter "
                           "that serves the port), and see that its ser2net.yaml has a connection with " + accepter);
        } else if (probe.osError == codes.notFound) {
            report.Problem(label + ": the host name " + parsed->host + " is not known here" + error,
                           "name the rack by an address, or by a name this computer resolves (getent hosts " +
                               parsed->host + ")");
        } else if (probe.osError == codes.timedOut) {
            report.Problem(label + ": " + address + " does not answer" + error,
                           "see that " + parsed->host + " is up and reachable from here, and that no firewall "
                           "between drops TCP port " + port);
        } else {
            // Takes every code that matched none of the three above, so the advice stays general
            // and the system's own text in the message carries the detail.
            report.Problem(label + ": " + address + " cannot be reached" + error,
                           "see that " + parsed->host + " is up and reachable from here (ping " + parsed->host + ")");
        }
        return;
    }
    case RemoteProbe::Result::NoComPortOption:
        report.Problem(label + ": the server at " + address + " does not speak RFC 2217 (" +
                           (probe.detail.empty() ? "it refused COM-PORT-OPTION or said nothing" : probe.detail) +
                           "): no setting or modem line would reach the port",
                       "the connection's accepter must be telnet(rfc2217),tcp,... (" + accepter +
                           " in ser2net.yaml); a plain tcp or telnet accepter carries the data alone");
        return;
    // The result alone does not tell a busy port from a device that failed to open; the server's
    // words in probe.detail decide between the branches.
    case RemoteProbe::Result::Held: {
        const std::string said = probe.detail.empty() ? "" : " (it said \"" + probe.detail + "\")";
        // Tested before "in use", so a text holding both phrases is reported as a device that
        // cannot be opened. An empty detail matches neither phrase and ends in the last branch,
        // which names both causes.
        if (Says(probe.detail, "open failure")) {
            // ser2net opens its device at each connection: a bridge gone from the rack says so.
            report.Problem(label + ": the server at " + address + " cannot open its serial device" + said,
                           "plug the bridge in at the rack, and see that the connection's connector names it "
                           "(serialdev,/dev/serial/by-id/...) in ser2net.yaml");
        } else if (Says(probe.detail, "in use")) {
            report.Problem(label + ": another client holds it: the server at " + address +
                               " closed the connection" + said,
                           "close the other client (a terminal, another station), or set kickolduser: true in the "
                           "connection's options, so that a new client takes the port from the old one");
        } else {
            // Said nothing, or something else: either cause may be the server's.
            report.Problem(label + ": another client holds it, or the server cannot open its device: the server at " +
                               address + " closed the connection" + said,
                           "close the other client (a terminal, another station), or set kickolduser: true in the "
                           "connection's options, so that a new client takes the port from the old one; if no client "
                           "holds it, plug the bridge in at the rack and see that the connection's connector names "
                           "it (serialdev,/dev/serial/by-id/...)");
        }
        return;
    }
    // The early return has already dealt with this result. Naming it here lets the switch do
    // without a default, so a compiler that warns of unhandled enumerators can point at a result
    // added later.
    case RemoteProbe::Result::BadName:
        break;  // said above
    }
}

void CheckRemotePort(const std::string& label, std::wstring_view name, Report& report,
                     const platform::comm::Rfc2217Timing& timing) {
    // The probe runs to its end before anything is printed, so the report shows nothing of this
    // port while the connection is being tried.
    ReportRemoteProbe(label, name, platform::comm::ProbeRemotePort(name, timing), report);
}

}  // namespace cli::doctor
