# Authenticode signing of the maker's build with osslsigncode. Antivirus programs treat an
# unsigned program that writes executables with suspicion, and the consent prompt of an
# elevated helper shows the signer's name instead of "unknown publisher".
#
# Included by the top-level CMakeLists.txt: the settings and zr_sign_target(). Run with
# `cmake -P` (as the build step does): signs FILE in place.
#
# Settings (all empty by default: the build is unsigned):
#   ZR_SIGN_CERT           certificate (PEM or DER, the chain after it), or a PKCS#12 file (.p12, .pfx)
#   ZR_SIGN_KEY            its private key (PEM or DER); not with a PKCS#12 file
#   ZR_SIGN_PASSWORD_FILE  a file whose first line is the key's password, when it has one;
#                          the password itself never goes into the cache or a command line
#   ZR_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server, so that the signature outlives the
#                          certificate

if(CMAKE_SCRIPT_MODE_FILE)
  # The build step: sign a copy, then put it in place, so that a failed signing leaves no
  # half-written program behind and fails the build.
  set(args sign -h sha256 -n "${DESCRIPTION}")
  if(URL)
    list(APPEND args -i "${URL}")
  endif()
  if(CERT MATCHES "\\.(p12|pfx)$")
    list(APPEND args -pkcs12 "${CERT}")
  else()
    list(APPEND args -certs "${CERT}" -key "${KEY}")
  endif()
  if(PASSWORD_FILE)
    list(APPEND args -readpass "${PASSWORD_FILE}")
  endif()
  if(TIMESTAMP_URL)
    list(APPEND args -ts "${TIMESTAMP_URL}")
  endif()
  file(REMOVE "${FILE}.signed")
  execute_process(COMMAND "${OSSLSIGNCODE}" ${args} -in "${FILE}" -out "${FILE}.signed"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    file(REMOVE "${FILE}.signed")
    message(FATAL_ERROR "signing failed: ${FILE}\n${output}")
  endif()
  file(RENAME "${FILE}.signed" "${FILE}")
  return()
endif()

set(ZR_SIGN_CERT "" CACHE FILEPATH
    "Maker's code-signing certificate (PEM/DER with its chain) or PKCS#12 file; empty: unsigned")
set(ZR_SIGN_KEY "" CACHE FILEPATH "Private key of ZR_SIGN_CERT (not with a PKCS#12 file)")
set(ZR_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the key's password, if it has one")
set(ZR_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signature")

if(ZR_SIGN_CERT)
  foreach(setting ZR_SIGN_CERT ZR_SIGN_KEY ZR_SIGN_PASSWORD_FILE)
    if(${setting} AND NOT EXISTS "${${setting}}")
      message(FATAL_ERROR "${setting}: no file ${${setting}}")
    endif()
  endforeach()
  if(NOT ZR_SIGN_CERT MATCHES "\\.(p12|pfx)$" AND NOT ZR_SIGN_KEY)
    message(FATAL_ERROR "ZR_SIGN_CERT is no PKCS#12 file (.p12, .pfx): ZR_SIGN_KEY must name its key")
  endif()
  find_program(ZR_OSSLSIGNCODE osslsigncode REQUIRED)
elseif(ZR_SIGN_KEY OR ZR_SIGN_PASSWORD_FILE OR ZR_SIGN_TIMESTAMP_URL)
  message(FATAL_ERROR "the signing settings need ZR_SIGN_CERT")
endif()

set(zr_sign_script ${CMAKE_CURRENT_LIST_FILE})

# Signs the target's file after each link when the settings name a certificate. description is
# what the system shows as the program's name (the consent prompt among others); osslsigncode
# writes it as an ASCII text, so other characters would show garbled.
function(zr_sign_target target description)
  if(NOT description MATCHES "^[ -~]+$")
    message(FATAL_ERROR "zr_sign_target: the description must be printable ASCII")
  endif()
  if(NOT ZR_SIGN_CERT)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOSSLSIGNCODE=${ZR_OSSLSIGNCODE} -DCERT=${ZR_SIGN_CERT}
            -DKEY=${ZR_SIGN_KEY} -DPASSWORD_FILE=${ZR_SIGN_PASSWORD_FILE}
            -DTIMESTAMP_URL=${ZR_SIGN_TIMESTAMP_URL} -DDESCRIPTION=${description}
            -DURL=${ARGN} -DFILE=$<TARGET_FILE:${target}> -P ${zr_sign_script}
    COMMENT "Signing ${target} with Authenticode"
    VERBATIM)
endfunction()
