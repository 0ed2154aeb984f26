# SPDX-License-Identifier: MIT
# ravek-batch(1) from its configured template and the texts the program makes from its own
# tables, each standing in for one of the template's lines: ".\" catalogue" (the catalogues),
# ".\" synopsis" (merge's and compare's synopsis), ".\" options" (the options of a run) and
# ".\" outputs" (the options that name a report). Run with -DPAGE=... -DCATALOGUE=...
# -DSYNOPSIS=... -DOPTIONS=... -DOUTPUTS=... -DOUTPUT=...
file(READ "${PAGE}" page)
foreach(part IN ITEMS catalogue synopsis options outputs)
  string(TOUPPER ${part} variable)
  file(READ "${${variable}}" text)
  string(REPLACE ".\\\" ${part}\n" "${text}" page "${page}")
endforeach()
file(WRITE "${OUTPUT}" "${page}")
