# The one table of the maker's product web sites: each product's slug with the host of its site, and the
# maker's own host for any other slug. Used for the legal links of the page (terms of use and privacy policy
# under https://<host>[/<language>]/terms/ and /privacy/) and by the uninstall report. Empty by default:
# product_site() then gives the empty text, the info snapshot's links are empty, and the page shows the two
# names without a link, so no build shows a legal link that cannot open. Example:
#   -DKELVRA_PRODUCT_SITE_HOSTS="dayglass=dayglass.example;tessaly=tessaly.example" -DKELVRA_MAKER_SITE_HOST=maker.example
set(KELVRA_PRODUCT_SITE_HOSTS "" CACHE STRING "Web-site host of each of the maker's products: slug=host entries")
set(KELVRA_MAKER_SITE_HOST "" CACHE STRING "Host of the maker's own web site, for any other slug")

# Adds the configured hosts to the translation source of the given target.
function(kelvra_product_sites target)
  set(host_pattern "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  set(pairs)
  foreach(entry IN LISTS KELVRA_PRODUCT_SITE_HOSTS)
    if(NOT entry MATCHES "^([a-z0-9-]+)=(.+)$" OR NOT CMAKE_MATCH_2 MATCHES "${host_pattern}")
      message(FATAL_ERROR "KELVRA_PRODUCT_SITE_HOSTS: \"${entry}\" is not slug=host")
    endif()
    list(APPEND pairs "${entry}")
  endforeach()
  if(KELVRA_MAKER_SITE_HOST AND NOT KELVRA_MAKER_SITE_HOST MATCHES "${host_pattern}")
    message(FATAL_ERROR "KELVRA_MAKER_SITE_HOST: \"${KELVRA_MAKER_SITE_HOST}\" is not a host name")
  endif()
  list(JOIN pairs "," joined)
  get_filename_component(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/i18n.cpp ABSOLUTE)
  set_property(SOURCE ${source}
    TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS
    "KELVRA_PRODUCT_SITE_HOSTS=\"${joined}\"" "KELVRA_MAKER_SITE_HOST=\"${KELVRA_MAKER_SITE_HOST}\"")
endfunction()
