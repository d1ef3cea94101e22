// Small pages with a known layout, for the layout check to find its own
// faults first: what it must catch, and what a reader sees as fine.
// Each case: a body, and the kinds of problem the check must report
// (nothing for a page that is fine).
const style = 'body{margin:8px;font:14px/1.4 sans-serif;width:900px} td{white-space:nowrap;padding:2px 10px}';

export const layoutCases = [
  { name: 'a column\'s table drawn over the next column',
    body: '<div style="display:flex;gap:10px"><div style="flex:none;width:200px"><table><tr><td>port</td>' +
          '<td>no card: Slot Status Presence Detect State is clear</td></tr></table></div>' +
          '<div style="flex:none;width:200px"><table><tr><td>00:01.0</td><td>active</td></tr></table></div></div>',
    expect: ['overflow', 'overlap'] },
  { name: 'the same table scrolling in its own box',
    body: '<div style="display:flex;gap:10px"><div style="flex:none;width:200px"><div style="overflow-x:auto">' +
          '<table><tr><td>port</td><td>no card: Slot Status Presence Detect State is clear</td></tr></table></div></div>' +
          '<div style="flex:none;width:200px"><table><tr><td>00:01.0</td><td>active</td></tr></table></div></div>',
    expect: [] },
  { name: 'text past a cell that cannot grow',
    body: '<table style="table-layout:fixed;width:200px"><tr><td style="width:60px">temporary bus numbers</td>' +
          '<td>x</td></tr></table>',
    expect: ['overflow', 'overlap'] },
  { name: 'text cut by a box that clips',
    body: '<div style="width:120px;overflow:hidden;white-space:nowrap">BARs all as found (28 checked)</div>',
    expect: ['overflow'] },
  { name: 'two texts placed on one another',
    body: '<div style="position:relative;height:40px"><span style="position:absolute;left:0">InitPegPorts</span>' +
          '<span style="position:absolute;left:40px;top:6px">8.268 s</span></div>',
    expect: ['overlap'] },
  { name: 'SVG text past the picture\'s edge',
    body: '<svg width="200" height="40" viewBox="0 0 200 40"><text x="120" y="20" font-size="11">no lanes under ' +
          'PegLaneConfig 3 (x16)</text></svg>',
    expect: ['overflow'] },
  { name: 'SVG labels on one another, in a picture scaled to its column',
    body: '<div style="width:300px"><svg viewBox="0 0 600 40" style="width:100%"><text x="10" y="20">00:01.1 (x4 lanes)' +
          '</text><text x="60" y="24">00:01.2 (x4 lanes)</text></svg></div>',
    expect: ['overlap'] },
  { name: 'text in a closed <details> that would sit on the text beside it',
    body: '<div style="position:relative"><details><summary>steps</summary><p style="margin:0">bundle 0: 7: 9-20</p>' +
          '</details><span style="position:absolute;left:0;top:22px">Stress: code-table and offset stress</span></div>',
    expect: ['overlap'] },
  { name: 'a scroller\'s hidden part beside the text next to it',
    body: '<div style="display:flex"><div style="width:150px;overflow-x:auto;white-space:nowrap">' +
          'a long line of the device tree that goes on</div><div>bus 01</div></div>',
    expect: [] },
  { name: 'wrapped prose, inline runs and hidden text',
    body: '<p style="width:220px">saved data: <b>used</b>; link wait skipped for 00:01.1, 00:01.2, 00:06.0; ' +
          '<code>peg-training-stuck</code> presets re-applied</p><div style="position:relative">' +
          '<span>shown</span><span style="position:absolute;left:0;visibility:hidden">hidden</span></div>' +
          '<svg width="300" height="40"><text x="10" y="14">lane 0</text><text x="10" y="30">lane 1</text>' +
          '<title>a tooltip over everything</title></svg>',
    expect: [] },
];

export function casePage(body) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><style>${style}</style></head><body>${body}</body></html>`;
}
