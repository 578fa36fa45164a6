# yaml-cpp for a cross build: the target architecture's runtime library and the
# shared headers in /usr/include, which the cross compilers search (see
# debian-multiarch.cmake).
set(_yaml_cpp_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libyaml-cpp.so.0.7)
if(NOT EXISTS ${_yaml_cpp_lib} OR NOT EXISTS /usr/include/yaml-cpp/yaml.h)
  set(yaml-cpp_FOUND FALSE)
  set(yaml-cpp_NOT_FOUND_MESSAGE
    "needs libyaml-cpp0.7:<arch> (${_yaml_cpp_lib}) and the native libyaml-cpp-dev headers")
  return()
endif()
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION ${_yaml_cpp_lib}
    IMPORTED_SONAME libyaml-cpp.so.0.7)
endif()
set(YAML_CPP_LIBRARIES yaml-cpp)
set(yaml-cpp_FOUND TRUE)
