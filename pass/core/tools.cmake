# Build steps of the one-time-code, generator and passkey tools, included by
# CMakeLists.txt in this folder.

# The EFF long word list, embedded from Debian's diceware package (no copy is kept
# in the repository).
set(ZU_EFF_WORDLIST /usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt
    CACHE FILEPATH "EFF long word list (Debian package diceware)")
if(NOT EXISTS ${ZU_EFF_WORDLIST})
  message(FATAL_ERROR "${ZU_EFF_WORDLIST} is missing: install the Debian package 'diceware'")
endif()
set(_zu_wordlist_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/eff_long_wordlist.cpp)
add_custom_command(
  OUTPUT ${_zu_wordlist_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${ZU_EFF_WORDLIST} -DOUT=${_zu_wordlist_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/generator/embed_wordlist.cmake
  DEPENDS ${ZU_EFF_WORDLIST} ${CMAKE_CURRENT_SOURCE_DIR}/src/generator/embed_wordlist.cmake
  COMMENT "Embedding the EFF long word list"
  VERBATIM)
target_sources(zu_pass_core PRIVATE ${_zu_wordlist_cpp})
