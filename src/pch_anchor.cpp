// Anchor for the shared precompiled header of the dispatcher libraries.
