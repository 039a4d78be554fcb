#!/usr/bin/env python3
"""Serves a static site with the two headers that make a page cross-origin isolated, which the
updater's page needs for its threads (shared memory).

  web_server.py SITE_DIR [--port N] [--host ADDRESS] [--no-headers]

--port 0 takes a free port. --no-headers serves without the two headers, as a static host that
cannot set headers does (the page's service worker adds them then). Folders are never listed:
a folder answers with its index.html or not at all. The first line printed is the page's
address; a port that is taken is told in one line, with exit code 1."""
import argparse
import errno
import functools
import http.server
import os
import sys


class SiteHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      '.wasm': 'application/wasm', '.js': 'text/javascript',
                      '.webmanifest': 'application/manifest+json'}
    isolation_headers = True

    def list_directory(self, path):
        # A static site has nothing to list: a folder without index.html is not found.
        self.send_error(404, 'Not found')
        return None

    def end_headers(self):
        if self.isolation_headers:
            self.send_header('Cross-Origin-Opener-Policy', 'same-origin')
            self.send_header('Cross-Origin-Embedder-Policy', 'require-corp')
        self.send_header('Cache-Control', 'no-cache')
        super().end_headers()

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('site')
    parser.add_argument('--port', type=int, default=8000)
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--no-headers', action='store_true',
                        help='serve without the cross-origin isolation headers')
    args = parser.parse_args()
    if not os.path.isfile(os.path.join(args.site, 'index.html')):
        print('web_server.py: %s holds no index.html: build the site first (./run web builds it)' % args.site,
              file=sys.stderr)
        return 1
    handler_class = type('Handler', (SiteHandler,), {'isolation_headers': not args.no_headers})
    handler = functools.partial(handler_class, directory=args.site)
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    try:
        server = http.server.ThreadingHTTPServer((args.host, args.port), handler)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            print('Port %d on %s is taken (another server, perhaps another ./run web): end that one, or '
                  'choose another port (./run web --port %d).' % (args.port, args.host, args.port + 1),
                  file=sys.stderr)
        else:
            print('Cannot serve on %s port %d: %s' % (args.host, args.port, e.strerror or e), file=sys.stderr)
        return 1
    with server:
        print('http://%s:%d/' % (args.host, server.server_address[1]), flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == '__main__':
    sys.exit(main())
