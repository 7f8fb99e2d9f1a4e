#!/bin/sh
# The system browser and the identity provider of the real-window flow and the desktop demo, installed
# as "xdg-open" on Tavren's PATH. The sign-in page of the bed's control server (or the tests' stand-in)
# answers at once with the redirect to tavren://auth-callback; this browser follows the page to that
# redirect and hands the link to a second launch of Tavren, which passes it to the running window, as the
# system does with the URL scheme. Other links are only logged.
#   TAVREN_BIN: the Tavren to launch; TAVREN_BROWSER_LOG: file that gets "open <url>" and
#   "redirect <location>" lines (default: none).
url=$1
log=${TAVREN_BROWSER_LOG:-/dev/null}
echo "open $url" >>"$log"
case "$url" in http://*|https://*) ;; *) exit 0 ;; esac
loc=$(curl -s -k --max-time 10 -o /dev/null -D - "$url" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
echo "redirect $loc" >>"$log"
case "$loc" in
  tavren://*) exec "${TAVREN_BIN:?}" "$loc" ;;
esac
exit 0
