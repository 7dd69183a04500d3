# wemlo_windows_gui_program(<target>)
# Makes an executable of the Windows build a GUI program as Windows starts it from the shell: the
# GUI subsystem (no console window), a main-thread stack reserve of 1 MiB (the executable's default
# the programs are written for; the linker's own default is 2 MiB), and no symbol table or debug
# sections in the shipped file. Does nothing in other builds.
set(WEMLO_MAIN_STACK_RESERVE 1048576)

function(wemlo_windows_gui_program target)
  if(NOT WIN32)
    return()
  endif()
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
  target_link_options(${target} PRIVATE "LINKER:--stack,${WEMLO_MAIN_STACK_RESERVE}" "LINKER:--strip-all")
endfunction()
