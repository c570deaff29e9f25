// How the RFQ exchange asks PostgreSQL to compress the documents it stores.
#pragma once

namespace rfqexchange {

// PostgreSQL compresses a stored document (an RFQ with megabytes of attachments, a reply of
// thousands of lines) with pglz unless told otherwise, and pglz costs more than all the rest of
// an import. lz4 is several times faster to write and to read back; a server built without it
// keeps its own default. set_config(…, true) lasts for the transaction that runs it.
inline constexpr const char* kPreferLz4Compression =
    "SELECT set_config('default_toast_compression', COALESCE((SELECT 'lz4' FROM pg_settings "
    "WHERE name = 'default_toast_compression' AND 'lz4' = ANY(enumvals)), "
    "current_setting('default_toast_compression')), true)";

}  // namespace rfqexchange
