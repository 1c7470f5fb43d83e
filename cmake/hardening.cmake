# The distribution's usual hardening, for every build: position-independent executables, the
# strong stack protector, fortified C library calls (they need optimisation, so not in Debug)
# and a read-only relocation table resolved at start. -fPIE rather than CMake's
# POSITION_INDEPENDENT_CODE, which would build the static libraries as -fPIC.
add_compile_options(-fPIE -fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(-pie -Wl,-z,relro -Wl,-z,now)
# Sanitizers check the plain C library calls, not their fortified forms.
if(NOT PVL_SANITIZE AND NOT PVL_FUZZ)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
