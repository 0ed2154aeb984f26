# SPDX-License-Identifier: MIT
# ravek-batch(1) from its configured template and the catalogue's text, which stands in for
# the template's line ".\" catalogue". Run with -DPAGE=... -DCATALOGUE=... -DOUTPUT=...
file(READ "${PAGE}" page)
file(READ "${CATALOGUE}" catalogue)
string(REPLACE ".\\\" catalogue\n" "${catalogue}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
