#!/bin/sh
# Stands in for wemlo-desktop in the installer's tests: records where and how it was started.
if [ -n "$WEMLO_TEST_APP_MARKER" ]; then
  { pwd; echo "$#"; } > "$WEMLO_TEST_APP_MARKER"
fi
