// The COM names of Linux ttys: one fixed rule from the kernel's tty name to a port number, so
// that the port lists, the port layer and the operator all call a port by the same name.
//
//   ttyS<k>    COM<k+1>     k < 32    on-board and PCI UARTs
//   ttyUSB<k>  COM<k+33>    k < 64    USB serial converters
//   ttyACM<k>  COM<k+97>    k < 64    USB modems (CDC ACM)
//   ttyAMA<k>, ttyXRUSB<k>, ttymxc<k>, ttySC<k>, ttyO<k>, ttyGS<k>
//              16 numbers each from COM161, in that order (COM161..COM256)
//
// Other ttys get no COM number; they can still be opened by their device path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

// The COM number of a kernel tty name ("ttyUSB0" gives 33); nullopt for a name the rule does not
// number ("tty1", "ttyUSB", "ttyUSB01", "ttyS32").
std::optional<unsigned> ComNumberOfTty(std::string_view ttyName);

// The kernel tty name of a COM number (33 gives "ttyUSB0"); nullopt when no family has it.
std::optional<std::string> TtyOfComNumber(unsigned number);

// The number of a COM name in any mix of case ("COM12", "com12" give 12); nullopt for anything
// else ("COM", "COM0", "COM3A", "COM012").
std::optional<unsigned> ParseComName(std::wstring_view name);

// The device file a port name opens: an absolute path as it stands (a user may name any tty the
// kernel offers), a COM name through the rule under `devRoot`; nullopt for other names.
std::optional<std::string> DevicePathOfPortName(std::wstring_view name, std::string_view devRoot = "/dev");

}  // namespace platform::posix
