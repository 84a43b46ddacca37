# Checks of the build-time settings that say where the package comes from: a product that could
# never fetch its package, or never trust its server, is not built. Included by CMakeLists.txt;
# `cmake -DZR_SERVER_URL=... -DZR_TLS_PINS=... -P cmake/zr_settings.cmake` runs the checks alone
# (the tests do).

# http:// or https://, a host name or [IPv6] address, an optional port, a path from "/" on. The
# URL goes into a C string and a request line, so nothing that could break either is taken.
function(zr_check_server_url url)
  set(host "([A-Za-z0-9._-]+|\\[[0-9A-Fa-f:.]+\\])")
  if(NOT url MATCHES "^(https?)://${host}(:([0-9]+))?(/[]!$-[^-~]*)$")
    message(FATAL_ERROR "ZR_SERVER_URL \"${url}\" is not http(s)://host[:port]/path (no spaces, "
                        "quotes, backslashes or '#'), e.g. https://update.example.com/soft/zrvideo.zip")
  endif()
  set(port "${CMAKE_MATCH_4}")
  set(path "${CMAKE_MATCH_5}")
  if(NOT port STREQUAL "" AND (port LESS 1 OR port GREATER 65535 OR port MATCHES "^0"))
    message(FATAL_ERROR "ZR_SERVER_URL \"${url}\": the port must be 1 to 65535")
  endif()
  string(LENGTH "${path}" path_length)
  if(path_length GREATER 1023 OR path STREQUAL "/")
    message(FATAL_ERROR "ZR_SERVER_URL \"${url}\": the path must name the package, in at most "
                        "1023 bytes")
  endif()
endfunction()

# Empty, or base64 SHA-256 hashes of public keys (44 characters, the last '='), separated by ';'.
function(zr_check_tls_pins pins)
  if(pins STREQUAL "")
    return()
  endif()
  if(pins MATCHES "^;" OR pins MATCHES ";$" OR pins MATCHES ";;")
    message(FATAL_ERROR "ZR_TLS_PINS has an empty entry")
  endif()
  foreach(pin IN LISTS pins)
    string(LENGTH "${pin}" length)
    if(NOT length EQUAL 44 OR NOT pin MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "ZR_TLS_PINS: \"${pin}\" is not the base64 SHA-256 of a public key "
                          "(44 characters ending in '='; see README.md for how to make one)")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zr_check_server_url("${ZR_SERVER_URL}")
  zr_check_tls_pins("${ZR_TLS_PINS}")
endif()
