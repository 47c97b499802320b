/* The object's writable data right after its global offset table, on the
   same page: end_relro.cpp then ends the read-only-after-relocation region
   where this data begins, inside that page, as a link for 4 KiB pages does
   on a system of 64 KiB pages. */
SECTIONS { .fixture_tail : { *(.fixture_tail) } } INSERT AFTER .got;
