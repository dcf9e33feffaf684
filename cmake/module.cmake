# ulvo_module(NAME DIR [DEPS targets...]): a static library of every .cpp in DIR (an interface
# library while the folder holds only headers), with src/ and the generated headers on its include
# path and DEPS linked publicly.
function(ulvo_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR}/src ${ULVO_GENERATED_DIR})
  if(M_DEPS)
    target_link_libraries(${name} ${scope} ${M_DEPS})
  endif()
endfunction()
