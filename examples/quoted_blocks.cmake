# Checks that every ```c and ```cpp block of the given documents appears
# word for word in one of the example programs, so the docs cannot drift
# from code that CI compiles and runs.
#   cmake -DDOCS="a.md;b.md" -DEXAMPLES_DIR=dir -P quoted_blocks.cmake
file(GLOB sources ${EXAMPLES_DIR}/*.c ${EXAMPLES_DIR}/*.cpp)
# Semicolons and brackets would split or protect list items; they are
# compared as placeholders.
function(read_plain path out)
  file(READ ${path} text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
set(all_examples "")
foreach(src ${sources})
  read_plain(${src} text)
  string(APPEND all_examples "${text}")
endforeach()
foreach(doc ${DOCS})
  read_plain(${doc} text)
  # Fences split the text: after "```c\n" or "```cpp\n" comes a block up to the next fence.
  string(REGEX MATCHALL "```(c|cpp)\n[^`]*```" blocks "${text}")
  list(LENGTH blocks count)
  if(count EQUAL 0)
    message(SEND_ERROR "${doc}: no code blocks found")
  endif()
  foreach(block IN LISTS blocks)
    string(REGEX REPLACE "^```(c|cpp)\n" "" body "${block}")
    string(REGEX REPLACE "```$" "" body "${body}")
    string(FIND "${all_examples}" "${body}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${doc}: block not found in examples/:\n${body}")
    endif()
  endforeach()
endforeach()
