// The texts of the tokenizer table. Each stands for a kind of input that agents send; noise rows
// come from a fixed seed so the table is the same on every run.

// A small deterministic generator (xorshift32), so noise rows never change between runs.
function bytes(count, seed) {
  let x = seed >>> 0;
  const out = Buffer.alloc(count);
  for (let i = 0; i < count; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

function letters(count, seed, alphabet) {
  return [...bytes(count, seed)].map((b) => alphabet[b % alphabet.length]).join('');
}

const english = `The quarterly review went better than anyone on the team had expected. Sales in the
northern region rose for the third month in a row, and the support queue, which had been the
main complaint in the spring, is now answered within a day on average. Maria walked everyone
through the new onboarding checklist: it is shorter, it asks fewer questions up front, and it
points people to the right documentation instead of a generic help page. There were two open
questions at the end. First, should the pilot in the south be extended until December, or
closed in October as planned? Second, who owns the migration of the old billing records? Both
were left for next week's meeting, when the finance lead is back from leave.`;

const englishShort = 'Please summarise the failing test and propose a fix.';

const englishLegal = `Notwithstanding any provision of this Agreement to the contrary, the Licensee shall
indemnify, defend and hold harmless the Licensor, its affiliates, officers, directors, employees
and agents from and against any and all claims, liabilities, damages, losses, costs and expenses
(including reasonable attorneys' fees) arising out of or relating to (i) the Licensee's breach of
its representations, warranties or obligations hereunder; (ii) any unauthorised use of the
Licensed Materials; or (iii) the gross negligence or wilful misconduct of the Licensee.`;

const cpp = `#include <algorithm>
#include <cstdint>
#include <vector>

namespace geometry {

struct Point {
    double x = 0.0;
    double y = 0.0;
};

// Returns the points of the convex hull in counter-clockwise order (Andrew's monotone chain).
std::vector<Point> convex_hull(std::vector<Point> pts) {
    if (pts.size() < 3) return pts;
    std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    auto cross = [](const Point& o, const Point& a, const Point& b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    std::vector<Point> hull(2 * pts.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
        hull[k++] = pts[i];
    }
    for (std::size_t i = pts.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && cross(hull[k - 2], hull[k - 1], pts[i - 1]) <= 0) --k;
        hull[k++] = pts[i - 1];
    }
    hull.resize(k - 1);
    return hull;
}

}  // namespace geometry
`;

const python = `import asyncio
from dataclasses import dataclass, field


@dataclass
class RateLimiter:
    """Allows at most \`rate\` calls per \`period\` seconds."""

    rate: int
    period: float = 1.0
    _stamps: list[float] = field(default_factory=list)

    async def acquire(self) -> None:
        loop = asyncio.get_running_loop()
        while True:
            now = loop.time()
            self._stamps = [t for t in self._stamps if now - t < self.period]
            if len(self._stamps) < self.rate:
                self._stamps.append(now)
                return
            await asyncio.sleep(self.period - (now - self._stamps[0]))


async def main() -> None:
    limiter = RateLimiter(rate=5, period=0.5)
    for i in range(12):
        await limiter.acquire()
        print(f"call {i:02d} at {asyncio.get_running_loop().time():.3f}")


if __name__ == "__main__":
    asyncio.run(main())
`;

const javascript = `export function debounce(fn, waitMs = 250) {
  let timer = null;
  return function debounced(...args) {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn.apply(this, args);
    }, waitMs);
  };
}

const rows = await fetch('/api/items?limit=50').then((r) => r.json());
document.querySelector('#count').textContent = \`\${rows.length} items\`;
rows.filter((r) => r.active && !r.archived).forEach(({ id, title }) => {
  const li = Object.assign(document.createElement('li'), { id: \`item-\${id}\`, textContent: title });
  list.append(li);
});
`;

const rust = `use std::collections::HashMap;

#[derive(Debug, Clone, PartialEq)]
pub enum Token<'a> {
    Ident(&'a str),
    Number(i64),
    Punct(char),
}

pub fn word_counts(text: &str) -> HashMap<&str, usize> {
    let mut counts = HashMap::new();
    for word in text.split_whitespace().filter(|w| !w.is_empty()) {
        *counts.entry(word).or_insert(0usize) += 1;
    }
    counts
}

impl<'a> std::fmt::Display for Token<'a> {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        match self {
            Token::Ident(s) => write!(f, "{s}"),
            Token::Number(n) => write!(f, "{n}"),
            Token::Punct(c) => write!(f, "{c}"),
        }
    }
}
`;

const go = `package main

import (
\t"encoding/json"
\t"log"
\t"net/http"
\t"sync"
)

type store struct {
\tmu    sync.RWMutex
\titems map[string]int
}

func (s *store) handle(w http.ResponseWriter, r *http.Request) {
\ts.mu.RLock()
\tdefer s.mu.RUnlock()
\tw.Header().Set("Content-Type", "application/json")
\tif err := json.NewEncoder(w).Encode(s.items); err != nil {
\t\tlog.Printf("encode: %v", err)
\t}
}

func main() {
\ts := &store{items: map[string]int{"apples": 3, "pears": 7}}
\thttp.HandleFunc("/items", s.handle)
\tlog.Fatal(http.ListenAndServe("127.0.0.1:8080", nil))
}
`;

const shell = `#!/usr/bin/env bash
set -euo pipefail
for f in "\${@:-.}"/*.log; do
  [[ -s "$f" ]] || continue
  awk -F'\\t' '$3 >= 500 { n[$2]++ } END { for (k in n) printf "%s\\t%d\\n", k, n[k] }' "$f" \\
    | sort -t$'\\t' -k2,2nr | head -n 20 > "\${f%.log}.top"
done
grep -rhoE '[0-9]{1,3}(\\.[0-9]{1,3}){3}' /var/log/nginx/ 2>/dev/null | sort -u | wc -l
`;

const sql = `SELECT a.id, a.name, SUM(l.cost_usd) AS spent, COUNT(*) FILTER (WHERE l.status = 'error') AS errors
FROM agents AS a
LEFT JOIN logs AS l ON l.agent_id = a.id AND l.ts >= date('now', '-7 days')
WHERE a.status <> 'deleted'
GROUP BY a.id, a.name
HAVING spent > 0.5
ORDER BY spent DESC, a.name ASC
LIMIT 25;`;

const diff = `diff --git a/src/parser.c b/src/parser.c
index 3f2a1c9..8b7e0d4 100644
--- a/src/parser.c
+++ b/src/parser.c
@@ -118,7 +118,9 @@ static int parse_header(struct parser *p, const char *buf, size_t len)
-    if (len > MAX_HEADER)
-        return -1;
+    if (len > MAX_HEADER) {
+        p->error = ERR_HEADER_TOO_LONG;
+        return -1;
+    }
     memcpy(p->header, buf, len);
`;

const jsonDoc = JSON.stringify({
  id: 'evt_01HZX4T9QG8M2V7K3N5P6R',
  type: 'invoice.paid',
  created: 1767225600,
  data: {
    amount_due: 125000, currency: 'eur', customer: { id: 'cus_Q3r8', email: 'ops@example.org' },
    lines: [
      { sku: 'PLAN-TEAM-12', qty: 12, unit: 9500, tax: [{ rate: 0.19, amount: 21660 }] },
      { sku: 'ADDON-SSO', qty: 1, unit: 11000, tax: [] },
    ],
    metadata: { region: 'eu-central-1', retries: 0, flags: [true, false, null] },
  },
});

const jsonPretty = JSON.stringify({
  model: 'some-model',
  temperature: 0.2,
  tools: [{
    type: 'function',
    function: {
      name: 'read_file',
      description: 'Read a file from the workspace and return its contents.',
      parameters: {
        type: 'object',
        properties: { path: { type: 'string', description: 'Path relative to the root' },
          start_line: { type: 'integer' }, end_line: { type: 'integer' } },
        required: ['path'],
      },
    },
  }],
}, null, 2);

const chinese = `今天上午的会议主要讨论了下个季度的产品计划。市场部希望在十月份之前完成新版本的发布，但是研发团队认为时间太紧，测试工作可能来不及完成。最后大家同意先发布一个测试版，收集用户的反馈意见，然后在十一月中旬正式上线。会后，项目经理会把详细的时间表发给每一位同事。`;

const chineseRare = `鬱龘齉靐麤鱻驫爨癵籲纛饕餮魑魅魍魎耄耋饕鬣鼹鼯鸊鷉蠡贔屭龜鑫淼焱垚犇骉羴`;

const japanese = `昨日は雨が降っていたので、一日中家で本を読んでいました。読んでいたのは古い推理小説で、最後のページまで犯人が分かりませんでした。カタカナの多い技術文書とは違って、ゆっくり楽しめる時間でした。来週は友達と京都へ行く予定です。`;

const korean = `오늘 회의에서는 새로운 서비스의 출시 일정에 대해 이야기했습니다. 개발팀은 테스트 기간이 더 필요하다고 했고, 마케팅팀은 다음 달 초에 발표하기를 원했습니다. 결국 베타 버전을 먼저 공개하기로 결정했습니다.`;

const emoji = `Release day! 🚀🎉 Tests pass ✅, the build is green 🟢, coffee is ready ☕. Thanks team 🙏❤️🔥💯👏😄😂🤔😅🥳`;

const emojiZwj = `👨‍👩‍👧‍👦 👩🏽‍💻 🧑🏿‍🚀 🏳️‍🌈 🇩🇪🇯🇵🇧🇷🇰🇷 👍🏻👍🏼👍🏽👍🏾👍🏿 🫶🏻🫠🪼🪿🫎🫨`;

const mixedScripts = `Ошибка: файл не найден (код 404). Ελέγξτε τη διαδρομή. خطأ في الاتصال بالخادم. त्रुटि: अनुरोध विफल रहा। ข้อผิดพลาด: ไม่พบไฟล์ Lỗi: không tìm thấy tệp.`;

const base64 = bytes(900, 0x9e3779b9).toString('base64');
const hex = bytes(600, 0x12345678).toString('hex');
const hexUpper = bytes(300, 0xdeadbeef).toString('hex').toUpperCase();
const randomLower = letters(800, 0x2545f491, 'abcdefghijklmnopqrstuvwxyz');
const randomMixed = letters(800, 0x0badf00d,
  'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{};:,.<>/?|~');
const uuids = Array.from({ length: 12 }, (_, i) => {
  const h = bytes(16, 0x1000 + i).toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}).join('\n');
const digits = letters(600, 0x31415926, '0123456789');
const numbersTable = Array.from({ length: 30 }, (_, i) =>
  `${i + 1},${(i * 37.25).toFixed(2)},${(i * 7919) % 100003},-${i * 3}.5e-${i % 7}`).join('\n');
const whitespace = `a\n\n\n\n    b\t\t\t\tc          d\r\n\r\n        \n` + ' '.repeat(64) + '|' + '\t'.repeat(16) + '|';
const punctuation = `!!! ??? ... --- === +++ *** ### $$$ %%% &&& ||| ;;; ::: ,,, ''' """ \`\`\` ~~~ ^^^ <<< >>> /// \\\\\\ ((( ))) [[[ ]]] {{{ }}} @@@`;
const asciiArt = `+------+------+\n| a    |  b   |\n+------+------+\n|\\  /\\ | /\\/\\ |\n| \\/  \\|/    \\|\n+------+------+`;
const url = 'https://example.com/search?q=tok%C3%A9n+count&lang=en-US&page=3&sort=-date&utm_source=n%2Fa#r-42';

export function samples() {
  return [
    { name: 'english prose', text: english },
    { name: 'english short', text: englishShort },
    { name: 'english legal', text: englishLegal },
    { name: 'c++ source', text: cpp },
    { name: 'python source', text: python },
    { name: 'javascript source', text: javascript },
    { name: 'rust source', text: rust },
    { name: 'go source', text: go },
    { name: 'shell script', text: shell },
    { name: 'sql query', text: sql },
    { name: 'unified diff', text: diff },
    { name: 'json compact', text: jsonDoc },
    { name: 'json pretty', text: jsonPretty },
    { name: 'chinese', text: chinese },
    { name: 'chinese rare characters', text: chineseRare },
    { name: 'japanese', text: japanese },
    { name: 'korean', text: korean },
    { name: 'emoji in text', text: emoji },
    { name: 'emoji sequences', text: emojiZwj },
    { name: 'cyrillic greek arabic hindi thai vietnamese', text: mixedScripts },
    { name: 'base64 noise', text: base64 },
    { name: 'hex noise', text: hex },
    { name: 'hex noise upper case', text: hexUpper },
    { name: 'random lower-case letters', text: randomLower },
    { name: 'random ascii symbols', text: randomMixed },
    { name: 'uuids', text: uuids },
    { name: 'random digits', text: digits },
    { name: 'numbers csv', text: numbersTable },
    { name: 'whitespace runs', text: whitespace },
    { name: 'punctuation runs', text: punctuation },
    { name: 'ascii art', text: asciiArt },
    { name: 'url', text: url },
    // The longest tokens of the vocabularies: one token each, whatever their length.
    { name: 'comment rule', text: '//' + '-'.repeat(112) },
    { name: 'ascii identifier', text: 'translatesAutoresizingMaskIntoConstraints' },
    { name: 'thai phrase', text: 'สำนักเลขานุการองค์กร' },
    { name: 'single letter', text: 'x' },
    { name: 'single cjk character', text: '龘' },
    { name: 'single emoji sequence', text: '👩🏽‍💻' },
  ];
}
