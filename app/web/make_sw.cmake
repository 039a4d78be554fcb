# Writes the site's service worker from its template (cmake -P): the build id is a digest of
# every file the worker keeps, so a build that changes any of them changes the worker's own file
# (which makes browsers install it) and the name of its cache.
#   -DSITE=dir -DTEMPLATE=sw.js.in -DOUT=sw.js -DFILES=a|b|c
string(REPLACE "|" ";" files "${FILES}")
set(digests "")
set(R9_SITE_FILES "'./'")
foreach(file ${files})
  file(SHA256 "${SITE}/${file}" digest)
  string(APPEND digests "${file} ${digest}\n")
  string(APPEND R9_SITE_FILES ", '${file}'")
endforeach()
string(SHA256 id "${digests}")
string(SUBSTRING "${id}" 0 16 R9_BUILD_ID)
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
file(TOUCH "${OUT}")  # newer than its inputs, also when its text is unchanged
