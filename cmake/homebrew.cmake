# Homebrew's libraries, found without flags: its prefix (`brew --prefix`, else where it installs
# itself) goes on CMAKE_PREFIX_PATH, which find_package and pkg-config (libplist) both search.
# openssl@3 and curl are keg-only, outside that prefix, so their own folders go first: the
# OpenSSL and libcurl of macOS itself must not be taken instead.
if(NOT DEFINED ZAVRIK_HOMEBREW_PREFIX)
  find_program(ZAVRIK_BREW brew PATHS /opt/homebrew/bin /usr/local/bin)
  if(ZAVRIK_BREW)
    execute_process(COMMAND "${ZAVRIK_BREW}" --prefix OUTPUT_VARIABLE zavrik_brew_prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE zavrik_brew_rc)
    if(NOT zavrik_brew_rc EQUAL 0)
      set(zavrik_brew_prefix "")
    endif()
  endif()
  if(NOT zavrik_brew_prefix)
    foreach(candidate /opt/homebrew /usr/local)
      if(EXISTS "${candidate}/bin/brew")
        set(zavrik_brew_prefix "${candidate}")
        break()
      endif()
    endforeach()
  endif()
  set(ZAVRIK_HOMEBREW_PREFIX "${zavrik_brew_prefix}" CACHE PATH "Homebrew's prefix (empty: none)")
endif()

if(ZAVRIK_HOMEBREW_PREFIX)
  list(APPEND CMAKE_PREFIX_PATH
    "${ZAVRIK_HOMEBREW_PREFIX}/opt/openssl@3" "${ZAVRIK_HOMEBREW_PREFIX}/opt/curl" "${ZAVRIK_HOMEBREW_PREFIX}")
  if(NOT DEFINED OPENSSL_ROOT_DIR)
    set(OPENSSL_ROOT_DIR "${ZAVRIK_HOMEBREW_PREFIX}/opt/openssl@3")
  endif()
  message(STATUS "Homebrew: ${ZAVRIK_HOMEBREW_PREFIX}")
else()
  message(WARNING "Homebrew was not found: install it (https://brew.sh) and run scripts/setup.sh, "
                  "or give the libraries' prefixes in CMAKE_PREFIX_PATH")
endif()
