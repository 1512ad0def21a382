# Resolves the static archives that tw links: gRPC, protobuf, absl, RE2,
# c-ares and OpenSSL come as .a files from Debian, linked in one group so
# their mutual references resolve whatever the order.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GRPCPP_PC REQUIRED grpc++)

set(_tw_static_names
  grpc++ grpc upb address_sorting gpr protobuf re2 cares ssl crypto z)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++
  OUTPUT_VARIABLE _tw_pc_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(_tw_pc_libs)
foreach(flag IN LISTS _tw_pc_libs)
  string(REGEX REPLACE "^-l" "" name "${flag}")
  if(name MATCHES "^absl_")
    list(APPEND _tw_static_names ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES _tw_static_names)

# Start-up: the gRPC archives hold over three hundred static initialisers
# (trace flags, per-CPU statistics that read the CPU list, an eventfd probe,
# registries) that cost a third of `tw version`. A target with the property
# TW_DEFER_GRPC_INIT links copies of these archives whose .init_array
# sections are renamed tw_grpc_init_array; rpc::StartGRPC runs them before
# the first connection, so commands that make no call never do. Other
# targets (tests, the test server) link the archives unchanged.
# The same target links a copy of libprotobuf.a without the priority-102
# initialisers, which parse the descriptors of protobuf's own .proto files
# (descriptor, any, type, wrappers, ...) into the generated pool at start:
# each registers on first use of one of its descriptors, as ours do (the
# library registers descriptor.proto itself when the generated pool is first
# asked for), and api::Registry registers the rest before it looks names up.
set(_tw_deferred_names grpc++ grpc gpr protobuf)
set(_tw_deferred_dir ${PROJECT_BINARY_DIR}/deferred-init)
set(TW_DEFERRED_ARCHIVES "")
set(TW_STATIC_ARCHIVES "")
foreach(name IN LISTS _tw_static_names)
  find_library(TW_STATIC_${name} NAMES lib${name}.a REQUIRED)
  if(name IN_LIST _tw_deferred_names)
    set(_copy ${_tw_deferred_dir}/lib${name}.a)
    if(name STREQUAL "protobuf")
      set(_edit --remove-section=.init_array.00102)
    else()
      set(_edit --rename-section .init_array=tw_grpc_init_array)
    endif()
    add_custom_command(OUTPUT ${_copy}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_tw_deferred_dir}
      COMMAND ${CMAKE_OBJCOPY} ${_edit} ${TW_STATIC_${name}} ${_copy}
      DEPENDS ${TW_STATIC_${name}}
      COMMENT "lib${name}.a with its initialisers deferred")
    list(APPEND TW_DEFERRED_ARCHIVES ${_copy})
    list(APPEND TW_STATIC_ARCHIVES "$<IF:$<BOOL:$<TARGET_PROPERTY:TW_DEFER_GRPC_INIT>>,${_copy},${TW_STATIC_${name}}>")
  else()
    list(APPEND TW_STATIC_ARCHIVES ${TW_STATIC_${name}})
  endif()
endforeach()
add_custom_target(tw_grpc_deferred_archives DEPENDS ${TW_DEFERRED_ARCHIVES})

# One interface target that every library needing gRPC/protobuf links.
add_library(tw_grpc_static INTERFACE)
target_include_directories(tw_grpc_static INTERFACE ${GRPCPP_PC_INCLUDE_DIRS})
target_link_libraries(tw_grpc_static INTERFACE
  "-Wl,--start-group" ${TW_STATIC_ARCHIVES} "-Wl,--end-group"
  Threads::Threads dl rt atomic)

# OpenSSL alone, for code below the API layer (the HTTP client, release
# signatures): the same static archives as in the group above.
add_library(tw_openssl_static INTERFACE)
target_link_libraries(tw_openssl_static INTERFACE ${TW_STATIC_ssl} ${TW_STATIC_crypto} ${TW_STATIC_z}
  Threads::Threads dl)

# RE2 alone, for code below the API layer that matches regular expressions
# (the checks.yaml validators): the same static archive as in the group
# above, which needs nothing else.
add_library(tw_re2_static INTERFACE)
target_include_directories(tw_re2_static INTERFACE ${GRPCPP_PC_INCLUDE_DIRS})
target_link_libraries(tw_re2_static INTERFACE ${TW_STATIC_re2} Threads::Threads)
