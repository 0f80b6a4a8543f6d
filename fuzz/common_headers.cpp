// The translation unit that owns the fuzz build's shared precompiled header.
