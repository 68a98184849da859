# Addresses and client identities of the services the program talks to. They are fixed
# when the program is built: pass -D<name>=... to cmake, or (for the three sign-in client
# settings) set the environment variable of the same name while configuring. The running
# program reads none of them from its environment.
set(ORVANE_BACKEND_URL "https://api.orvane.app" CACHE STRING
  "Backend origin, https, no trailing slash; every backend call goes to it + /v1")
set(ORVANE_BACKEND_ALT_URL "https://backend.orvane.app" CACHE STRING
  "Second form of the backend origin: the default of the ORVANE_API_URL override")
set(ORVANE_FIREBASE_AUTH_URL "https://identitytoolkit.googleapis.com" CACHE STRING
  "Firebase Authentication REST origin")
set(ORVANE_FIREBASE_TOKEN_URL "https://securetoken.googleapis.com" CACHE STRING
  "Firebase secure-token origin")
set(ORVANE_FIREBASE_API_KEY "" CACHE STRING "Firebase Web API key of the vendor's project")
set(ORVANE_GOOGLE_AUTH_URL "https://accounts.google.com" CACHE STRING "Google authorization origin")
set(ORVANE_GOOGLE_TOKEN_URL "https://oauth2.googleapis.com" CACHE STRING "Google token origin")
set(ORVANE_APPLE_AUTH_URL "https://appleid.apple.com" CACHE STRING "Apple authorization origin")
set(ORVANE_APPLE_CALLBACK_URL "https://orvane.app" CACHE STRING
  "Origin of the vendor's web page that serves /auth/apple/callback")

set(WHISPER_MODEL_URL
  "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.en-q5_1.bin" CACHE STRING
  "Download address of the whisper model file")
set(VAD_MODEL_URL
  "https://huggingface.co/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin" CACHE STRING
  "Download address of the voice-activity model file")

set(ORVANE_DEFAULT_GOOGLE_OAUTH_CLIENT_ID "" CACHE STRING "Vendor's Google OAuth client identifier")
set(ORVANE_DEFAULT_GOOGLE_OAUTH_CLIENT_SECRET "" CACHE STRING "Vendor's Google OAuth client secret")
foreach(name GOOGLE_OAUTH_CLIENT_ID GOOGLE_OAUTH_CLIENT_SECRET APPLE_SERVICE_ID)
  if(DEFINED ENV{${name}})
    set(ORVANE_${name} "$ENV{${name}}")
  elseif(DEFINED ORVANE_DEFAULT_${name})
    set(ORVANE_${name} "${ORVANE_DEFAULT_${name}}")
  else()
    set(ORVANE_${name} "dummy")
  endif()
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/src/net/service_addresses.cpp.in
  ${CMAKE_BINARY_DIR}/generated/service_addresses.cpp @ONLY)
target_sources(orvane_lib PRIVATE ${CMAKE_BINARY_DIR}/generated/service_addresses.cpp)
