# The serial-port driver command word is 32 bits whose high half is the configuration-access
# guard word: a build whose two words disagree is refused while it is configured.
# bridge/CMakeLists.txt includes it; `cmake -DPORT_COMMAND_WORD=... -DCONFIG_ACCESS_GUARD_WORD=...
# -P CheckBridgeWords.cmake` runs it alone.
math(EXPR _portCommandHigh "(${PORT_COMMAND_WORD}) >> 16")
math(EXPR _guardWord "${CONFIG_ACCESS_GUARD_WORD}")
if(NOT _portCommandHigh EQUAL _guardWord)
  math(EXPR _portCommandHighHex "${_portCommandHigh}" OUTPUT_FORMAT HEXADECIMAL)
  message(FATAL_ERROR "PORT_COMMAND_WORD ${PORT_COMMAND_WORD} has ${_portCommandHighHex} above its low 16 bits: "
                      "its high 16 bits must be CONFIG_ACCESS_GUARD_WORD ${CONFIG_ACCESS_GUARD_WORD}")
endif()
