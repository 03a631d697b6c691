# The EmbeddingGemma download host and the pinned SHA-256 of its manifest
# come as a pair: both empty (no download in this build) or an HTTPS URL whose
# path ends "/eg2demo/" and 64 lower-case hex digits.
function(mirel_check_embedding_gemma_settings url digest)
  if(url STREQUAL "" AND digest STREQUAL "")
    return()
  endif()
  if(url STREQUAL "" OR digest STREQUAL "")
    message(FATAL_ERROR "MIREL_EMBEDDING_GEMMA_BASE_URL and MIREL_EMBEDDING_GEMMA_MANIFEST_SHA256 must be set together")
  endif()
  if(NOT url MATCHES "^https://[^/?#]+/([^?#]*/)?eg2demo/$")
    message(FATAL_ERROR "MIREL_EMBEDDING_GEMMA_BASE_URL must be an HTTPS URL whose path ends with /eg2demo/ (got '${url}')")
  endif()
  if(NOT digest MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "MIREL_EMBEDDING_GEMMA_MANIFEST_SHA256 must be lower-case hexadecimal (got '${digest}')")
  endif()
  string(LENGTH "${digest}" _length)
  if(NOT _length EQUAL 64)
    message(FATAL_ERROR "MIREL_EMBEDDING_GEMMA_MANIFEST_SHA256 must have 64 hex digits (got ${_length})")
  endif()
endfunction()

# cmake -DURL=... -DDIGEST=... -P MirelEmbeddingGemmaSettings.cmake checks a pair.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  mirel_check_embedding_gemma_settings("${URL}" "${DIGEST}")
endif()
