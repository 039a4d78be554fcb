#!/usr/bin/env python3
"""Renders one section of a Markdown page (a "## " heading and what follows it up to the next
"## " or "# " heading) as a static HTML page: the page's help, shipped with the site.

  md_section.py PAGE.md "HEADING" OUT.html [--title TITLE]

Knows what the user guide uses: paragraphs, "- " lists with indented continuation lines,
"### " headings, fenced code, `code`, **bold** and [links](...). A link into the section stays a
link, a web address too; a link elsewhere (another section, another page) keeps its text."""
import argparse
import html
import re
import sys


def anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped."""
    text = re.sub(r'[^\w\- ]', '', heading.strip().lower())
    return text.replace(' ', '-')


def inline(text, anchors):
    parts = re.split(r'(`[^`]*`)', text)
    out = []
    for part in parts:
        if part.startswith('`') and part.endswith('`') and len(part) >= 2:
            out.append('<code>%s</code>' % html.escape(part[1:-1]))
            continue
        part = html.escape(part, quote=False)
        part = re.sub(r'\*\*(.+?)\*\*', r'<strong>\1</strong>', part)

        def link(m):
            label, target = m.group(1), html.unescape(m.group(2))
            if re.match(r'https?://', target) or (target.startswith('#') and target[1:] in anchors):
                return '<a href="%s">%s</a>' % (html.escape(target), label)
            return label
        part = re.sub(r'\[([^\]]+)\]\(([^)\s]+)\)', link, part)
        out.append(part)
    return ''.join(out)


def render(lines, anchors):
    out = []
    paragraph = []
    items = []

    def flush():
        if paragraph:
            out.append('<p>%s</p>' % inline(' '.join(paragraph), anchors))
            paragraph.clear()
        if items:
            out.append('<ul>\n%s\n</ul>' % '\n'.join('<li>%s</li>' % inline(' '.join(i), anchors) for i in items))
            items.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith('```'):
            flush()
            code = []
            i += 1
            while i < len(lines) and not lines[i].startswith('```'):
                code.append(lines[i])
                i += 1
            out.append('<pre><code>%s</code></pre>' % html.escape('\n'.join(code)))
        elif line.startswith('### '):
            flush()
            title = line[4:].strip()
            out.append('<h3 id="%s">%s</h3>' % (anchor(title), inline(title, anchors)))
        elif not line.strip():
            flush()
        elif line.startswith('- '):
            if paragraph:
                flush()
            items.append([line[2:].strip()])
        elif items and line.startswith('  '):
            items[-1].append(line.strip())
        else:
            if items:
                flush()
            paragraph.append(line.strip())
        i += 1
    flush()
    return '\n'.join(out)


STYLE = '''
:root { color-scheme: light dark; font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, Ubuntu, "Noto Sans",
        "DejaVu Sans", Arial, "Hiragino Sans", "Noto Sans CJK JP", "IPAPGothic", sans-serif; }
body { max-width: 46em; margin: 0 auto; padding: 16px 20px 40px; }
code { font: 0.92em ui-monospace, "DejaVu Sans Mono", monospace; background: rgba(127, 127, 127, 0.15);
       padding: 0 3px; border-radius: 4px; }
pre { overflow-x: auto; background: rgba(127, 127, 127, 0.12); padding: 10px 12px; border-radius: 8px; }
pre code { background: none; padding: 0; }
li { margin: 4px 0; }
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('page')
    parser.add_argument('heading')
    parser.add_argument('out')
    parser.add_argument('--title')
    args = parser.parse_args()
    with open(args.page, encoding='utf-8') as f:
        lines = f.read().split('\n')
    try:
        start = lines.index('## ' + args.heading)
    except ValueError:
        print('md_section.py: %s has no section "## %s"' % (args.page, args.heading), file=sys.stderr)
        return 1
    end = start + 1
    while end < len(lines) and not re.match(r'#{1,2} ', lines[end]):
        end += 1
    body = lines[start + 1:end]
    anchors = {anchor(args.heading)} | {anchor(l[4:]) for l in body if l.startswith('### ')}
    title = args.title or args.heading
    page = ('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            '<title>%s</title>\n<link rel="icon" href="r9-icon.png">\n<style>%s</style>\n</head>\n<body>\n'
            '<h1 id="%s">%s</h1>\n%s\n</body>\n</html>\n'
            % (html.escape(title), STYLE, anchor(args.heading), inline(args.heading, anchors), render(body, anchors)))
    with open(args.out, 'w', encoding='utf-8') as f:
        f.write(page)
    return 0


if __name__ == '__main__':
    sys.exit(main())
