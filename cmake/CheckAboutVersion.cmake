# The About box of res/quintara.rc says "Quintara, Version X", and X must be the project's version,
# which --version prints: a build whose two disagree is refused while it is configured.
# res/CMakeLists.txt includes it (and configures again when the resource script changes); `cmake
# -DRC_FILE=... -DVERSION=... -P CheckAboutVersion.cmake` runs it alone.
file(STRINGS "${RC_FILE}" _aboutLines REGEX "\"Quintara, Version [^\"]*\"")
list(LENGTH _aboutLines _aboutCount)
if(NOT _aboutCount EQUAL 1)
  message(FATAL_ERROR "${RC_FILE} has ${_aboutCount} About texts \"Quintara, Version ...\": it must have one")
endif()
string(REGEX MATCH "\"Quintara, Version ([^\"]*)\"" _aboutText "${_aboutLines}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${RC_FILE}'s About box says \"Quintara, Version ${CMAKE_MATCH_1}\", and the "
                      "project's version is ${VERSION}: make the two the same")
endif()
