add_library(quillmeter_warnings INTERFACE)
target_compile_options(quillmeter_warnings INTERFACE -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports a false mismatched new/delete on asio coroutine frames.
  target_compile_options(quillmeter_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
if(QUILLMETER_WERROR)
  target_compile_options(quillmeter_warnings INTERFACE -Werror)
endif()
if(QUILLMETER_SANITIZE)
  # The standard library's own checks as well: reading an empty optional or indexing past a
  # container's end stops with a message instead of reading whatever lies there.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(QUILLMETER_FUZZ)
  # Coverage instrumentation for everything the fuzz targets reach; the targets add the
  # libFuzzer driver themselves.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
