#pragma once

// Whether a media path may be published, backed up or restored now: allow, dropped because its
// patient was erased (erased), or not decidable now (unavailable).
enum class MediaPublicationDecision { allow, unavailable, erased };
