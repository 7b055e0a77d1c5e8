# Writes OUT as the concatenation of PARTS ("|"-separated paths), byte for byte. Run by the
# webui build (cmake -P) for each served file that page/parts.manifest makes of parts. The
# result is written beside OUT first and renamed, so a failed join leaves no half file.
string(REPLACE "|" ";" parts "${PARTS}")
set(tmp "${OUT}.tmp")
file(WRITE "${tmp}" "")
foreach(part IN LISTS parts)
  file(READ "${part}" text)
  file(APPEND "${tmp}" "${text}")
endforeach()
file(RENAME "${tmp}" "${OUT}")
