# Runs wasm2c, or takes its output from an earlier run on the same module:
#   cmake -DWASM2C=... -DWASM=... -DOUT_C=... -DOUT_H=... -P wasm2c_cached.cmake
# The output depends only on the module, the wasm2c version, the module name
# and the output's file name, which make the key; a fresh clone then skips the longest step at the
# head of the build. The cache sits in ZORV_CACHE_DIR, else ~/.cache/zorv.
if(NOT EXISTS ${WASM})
  message(FATAL_ERROR "missing input ${WASM}: run scripts/bootstrap")
endif()
execute_process(COMMAND ${WASM2C} --version OUTPUT_VARIABLE version RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wasm2c not found (run scripts/bootstrap)")
endif()
file(SHA256 ${WASM} module)
get_filename_component(name ${OUT_C} NAME)
string(SHA256 key "${module} ${version} pdfium ${name}")
if(DEFINED ENV{ZORV_CACHE_DIR})
  set(root $ENV{ZORV_CACHE_DIR})
elseif(DEFINED ENV{HOME})
  set(root $ENV{HOME}/.cache/zorv)
endif()
set(entry ${root}/wasm2c/${key})

if(root AND EXISTS ${entry}/pdfium.c AND EXISTS ${entry}/pdfium.h)
  file(COPY_FILE ${entry}/pdfium.c ${OUT_C})
  file(COPY_FILE ${entry}/pdfium.h ${OUT_H})
  return()
endif()

execute_process(COMMAND ${WASM2C} ${WASM} -n pdfium -o ${OUT_C} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wasm2c failed")
endif()
if(root)
  # Into a folder of its own, then renamed: a reader never sees half an entry.
  string(RANDOM LENGTH 12 tag)
  set(work ${root}/wasm2c/${key}.${tag}.tmp)
  file(MAKE_DIRECTORY ${work})
  file(COPY_FILE ${OUT_C} ${work}/pdfium.c)
  file(COPY_FILE ${OUT_H} ${work}/pdfium.h)
  file(RENAME ${work} ${entry} RESULT moved)
  if(NOT moved EQUAL 0)
    file(REMOVE_RECURSE ${work})  # another build stored it first
  endif()
endif()
