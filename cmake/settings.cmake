# Every value a maker supplies with a build, in one place. The defaults live under the reserved
# .example domain so that a build made without them sends nothing anywhere real. The same values
# reach the C++ side (generated header) and the page's build (environment of the Vite build).

set(PVL_WEB_HOST "www.veskor.example" CACHE STRING "The maker's web host (pack files, feeds, OAuth)")
set(PVL_API_HOST "api.veskor.example" CACHE STRING "The maker's account API host")
set(PVL_APP_IDENTIFIER "example.veskor.launcher" CACHE STRING
    "Application identifier, a 23-character reverse-domain name")
set(PVL_OAUTH_CLIENT_ID "play_veskor_launcher_example" CACHE STRING "OAuth client identifier")
set(PVL_OAUTH_CLIENT_SECRET "" CACHE STRING "OAuth client secret (never committed)")
set(PVL_FEED_DIVISION_PLAY_VESKOR "play-veskor" CACHE STRING "Feed division of the product news")
set(PVL_FEED_DIVISION_VESKOR_ONLINE "veskor-online" CACHE STRING
    "Feed division of the second game's news")
set(PVL_FEED_DIVISION_QUENRIK "quenrik" CACHE STRING "Feed division of the modpack news")
set(PVL_WEBSITE_URL "https://www.veskor.example/" CACHE STRING "The maker's public web site")
set(PVL_DISCORD_URL "https://chat.veskor.example/invite/veskor" CACHE STRING
    "The community chat invite")
set(PVL_GAME_SERVER "play.veskor.example" CACHE STRING "The maker's game-server address")
set(PVL_RELEASE_HOST "releases.veskor.example" CACHE STRING "Host of the release repository")
set(PVL_RELEASE_ACCOUNT "veskor" CACHE STRING "Account of the release repository")
set(PVL_RELEASE_REPOSITORY "play-veskor-launcher" CACHE STRING "The release repository")
set(PVL_UPDATE_PUBKEY "" CACHE STRING
    "Base64 of the minisign public key that update packages are signed with")
set(PVL_PACKAGE_MAINTAINER "Play Veskor <packages@veskor.example>" CACHE STRING
    "Maintainer of the Debian package, a name and an e-mail address")
set(PVL_PACKAGE_HOMEPAGE "https://www.veskor.example/" CACHE STRING
    "Home page named by the Debian package and its metainfo")
set(PVL_FABRIC_META_URL "https://meta.fabricmc.net" CACHE STRING
    "Base address of Fabric's metadata service")
set(PVL_BUNDLED_MANIFEST "${PROJECT_SOURCE_DIR}/config/quenrik-manifest.json" CACHE FILEPATH
    "The pack manifest compiled into the program as fallback")

string(LENGTH "${PVL_APP_IDENTIFIER}" _pvl_id_len)
if(NOT _pvl_id_len EQUAL 23)
  message(FATAL_ERROR "PVL_APP_IDENTIFIER must have 23 characters, has ${_pvl_id_len}")
endif()

set(PVL_RELEASE_ENDPOINT
    "https://${PVL_RELEASE_HOST}/${PVL_RELEASE_ACCOUNT}/${PVL_RELEASE_REPOSITORY}/releases/latest/download/latest.json")

# Names of the settings handed to the page's build, as VITE_<name>=<value>.
set(PVL_PAGE_SETTINGS
    WEB_HOST API_HOST OAUTH_CLIENT_ID OAUTH_CLIENT_SECRET FEED_DIVISION_PLAY_VESKOR
    FEED_DIVISION_VESKOR_ONLINE FEED_DIVISION_QUENRIK WEBSITE_URL DISCORD_URL)
set(PVL_PAGE_ENV "")
foreach(_name IN LISTS PVL_PAGE_SETTINGS)
  list(APPEND PVL_PAGE_ENV "VITE_PVL_${_name}=${PVL_${_name}}")
endforeach()
