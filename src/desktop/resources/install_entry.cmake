# Run by `cmake --install`: writes the launcher entry with the installed executable in Exec=,
# quoted and escaped by the Desktop Entry rules, and installs it in share/applications.
set(exe "${CMAKE_INSTALL_PREFIX}/bin/zederez")
# Quoting level: inside double quotes a backslash, quote, backtick or dollar takes a backslash.
string(REPLACE "\\" "\\\\" exe "${exe}")
string(REPLACE "\"" "\\\"" exe "${exe}")
string(REPLACE "`" "\\`" exe "${exe}")
string(REPLACE "$" "\\$" exe "${exe}")
# Field codes: a literal percent is doubled.
string(REPLACE "%" "%%" exe "${exe}")
# String level: every backslash is doubled again.
string(REPLACE "\\" "\\\\" exe "${exe}")
file(READ "${ZEDEREZ_ENTRY_IN}" entry)
string(REPLACE "@EXEC@" "\"${exe}\"" entry "${entry}")
file(WRITE "${ZEDEREZ_ENTRY_OUT}" "${entry}")
file(INSTALL "${ZEDEREZ_ENTRY_OUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
