# Renders the program's icon (installer/icons) with librsvg's rsvg-convert and
# packs the Windows .ico files with icoutils' icotool, into the build folder:
#   share/icons/hicolor/<n>x<n>/apps/<app id>[-running].png, n = 16 … 512,
#   share/icons/hicolor/scalable/apps/<app id>.svg,
#   icons/<app id>[-running].ico.
# share/ stands beside src/, where the program is built, as it stands beside
# bin/ once installed: the program finds its icons there either way.
# 16 and 24 px come from the small drawing; the running variant shows the
# drawing's hidden "recording" group.
find_program(TARUSS_RSVG_CONVERT rsvg-convert)
find_program(TARUSS_ICOTOOL icotool)
if(NOT TARUSS_RSVG_CONVERT OR NOT TARUSS_ICOTOOL)
  message(FATAL_ERROR "rsvg-convert and icotool not found: install librsvg2-bin and icoutils")
endif()

set(TARUSS_ICON_SIZES 16 24 32 48 64 128 256 512)
set(TARUSS_SHARE_DIR ${CMAKE_BINARY_DIR}/share)
set(TARUSS_ICON_THEME_DIR ${TARUSS_SHARE_DIR}/icons)
set(TARUSS_ICO_DIR ${CMAKE_BINARY_DIR}/icons)
set(icon_src ${CMAKE_SOURCE_DIR}/installer/icons)
set(icon_work ${CMAKE_BINARY_DIR}/icons/svg)

set(icon_outputs "")
# The theme's files, relative to share/: what the installer carries.
set(TARUSS_ICON_THEME_FILES "")
foreach(variant idle running)
  set(name ${TARUSS_APP_ID})
  if(variant STREQUAL "running")
    set(name ${TARUSS_APP_ID}-running)
  endif()
  foreach(drawing full small)
    set(svg ${icon_src}/taruss-idomero.svg)
    if(drawing STREQUAL "small")
      set(svg ${icon_src}/taruss-idomero-small.svg)
    endif()
    if(variant STREQUAL "running")
      file(READ ${svg} text)
      string(REPLACE "visibility=\"hidden\"" "visibility=\"visible\"" text "${text}")
      get_filename_component(base ${svg} NAME)
      set(svg ${icon_work}/running-${base})
      file(WRITE ${svg}.tmp "${text}")
      configure_file(${svg}.tmp ${svg} COPYONLY)
    endif()
    set(svg_${drawing} ${svg})
  endforeach()
  # Re-run the drawing's variant above when a source changes.
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${icon_src}/taruss-idomero.svg ${icon_src}/taruss-idomero-small.svg)

  set(ico_small "")
  set(ico_raw "")
  foreach(size IN LISTS TARUSS_ICON_SIZES)
    set(svg ${svg_full})
    if(size LESS_EQUAL 24)
      set(svg ${svg_small})
    endif()
    set(png ${TARUSS_ICON_THEME_DIR}/hicolor/${size}x${size}/apps/${name}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TARUSS_ICON_THEME_DIR}/hicolor/${size}x${size}/apps
      COMMAND ${TARUSS_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${svg}
      DEPENDS ${svg}
      VERBATIM)
    list(APPEND icon_outputs ${png})
    list(APPEND TARUSS_ICON_THEME_FILES icons/hicolor/${size}x${size}/apps/${name}.png)
    # Windows reads 16-64 px as bitmaps; 256 px goes in as PNG, as Vista and
    # later expect, and keeps the file small.
    if(size LESS_EQUAL 64)
      list(APPEND ico_small ${png})
    elseif(size EQUAL 256)
      set(ico_raw ${png})
    endif()
  endforeach()
  set(ico ${TARUSS_ICO_DIR}/${name}.ico)
  add_custom_command(OUTPUT ${ico}
    COMMAND ${TARUSS_ICOTOOL} -c -o ${ico} ${ico_small} -r ${ico_raw}
    DEPENDS ${ico_small} ${ico_raw}
    VERBATIM)
  list(APPEND icon_outputs ${ico})
endforeach()

set(scalable ${TARUSS_ICON_THEME_DIR}/hicolor/scalable/apps/${TARUSS_APP_ID}.svg)
add_custom_command(OUTPUT ${scalable}
  COMMAND ${CMAKE_COMMAND} -E copy ${icon_src}/taruss-idomero.svg ${scalable}
  DEPENDS ${icon_src}/taruss-idomero.svg
  VERBATIM)
list(APPEND icon_outputs ${scalable})
list(APPEND TARUSS_ICON_THEME_FILES icons/hicolor/scalable/apps/${TARUSS_APP_ID}.svg)
add_custom_target(taruss-icons ALL DEPENDS ${icon_outputs})
