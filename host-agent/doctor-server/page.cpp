/*
 * Builds the diagnosis page as one self-contained HTML text, along with the repair command it can
 * offer. The server side fills placeholders in a fixed template; everything else happens in the
 * browser, where the embedded script fetches the readiness report and draws it. On opening, the
 * script first tries to trade a one-time value from the URL fragment for a token, then loads the
 * report, with full detail if it got one and the verdict level otherwise. An empty repair command
 * passes through as an empty attribute, which makes the script keep the repair box hidden.
 */
#include "host-agent/doctor-server/page.h"

namespace vesk::doctor_server {
namespace {

// In the script, load() asks again once without the token when a request that carried it gets 401,
// so an expired session falls back to the plain verdict. A 429 changes just the action line and
// keeps the last result on screen. Other failures, including an exception while drawing, end in
// down(), which also offers the repair command. The fragment value is cleared before it is sent,
// so it is used once, and it is removed from the address bar. Report texts are set through
// textContent, so markup in them shows as characters. Placeholder names here must match those in
// render_page.
constexpr std::string_view kTemplate = R"PAGE(<!doctype html>
<html lang="it">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Diagnosi collegamento VESK</title>
<style nonce="__CSP_NONCE__">
:root{color-scheme:light dark;--bg:#fafafa;--fg:#1d1d1f;--muted:#666;--card:#fff;--line:#ddd;--ok:#1f9d55;--warn:#d98e04;--fail:#d64545;--unknown:#8a8a8a}
@media (prefers-color-scheme:dark){:root{--bg:#161618;--fg:#ececec;--muted:#a0a0a0;--card:#222225;--line:#3a3a3d}}
*{box-sizing:border-box}
[hidden]{display:none!important}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,sans-serif}
main{max-width:720px;margin:0 auto;padding:24px 16px}
h1{font-size:22px;margin:0 0 16px}
h2{font-size:16px;margin:24px 0 8px}
.verdict{background:var(--card);border:1px solid var(--line);border-left:6px solid var(--line);border-radius:6px;padding:12px 16px}
.verdict.ok{border-left-color:var(--ok)}.verdict.warn{border-left-color:var(--warn)}
.verdict.fail{border-left-color:var(--fail)}.verdict.unknown{border-left-color:var(--unknown)}
#headline{font-weight:600;font-size:17px;margin:0 0 4px}
#action{margin:0}
.rung{display:flex;gap:10px;padding:8px 0;border-bottom:1px solid var(--line)}
.dot{flex:none;width:12px;height:12px;border-radius:50%;margin-top:5px;background:var(--line)}
.dot.ok{background:var(--ok)}.dot.warn{background:var(--warn)}.dot.fail{background:var(--fail)}
.rung p{margin:0}.rung .act,.rung .amb{color:var(--muted)}
pre{white-space:pre-wrap;word-break:break-all;background:var(--card);border:1px solid var(--line);padding:8px;border-radius:4px}
.fix{background:var(--card);border:1px solid var(--line);border-radius:6px;padding:12px 16px;margin-top:16px}
.muted{color:var(--muted)}
button{font:inherit;padding:6px 14px;border-radius:4px;border:1px solid var(--line);background:var(--card);color:var(--fg);cursor:pointer}
</style>
</head>
<body>
<main>
<h1>Diagnosi collegamento VESK</h1>
<div id="verdict" class="verdict">
<p id="headline">Controllo in corso…</p>
<p id="action"></p>
</div>
<h2>Controlli</h2>
<div id="rungs"></div>
<div id="fixbox" class="fix" hidden>
<h2>Comando di riparazione</h2>
<p id="fixhelp">__AIUTO_SHELL__</p>
<pre id="fixcmd" data-cmd="__FIX_CMD__"></pre>
<button id="copy" type="button">Copia comando</button>
</div>
<p id="hint" class="muted" hidden></p>
<p id="support" hidden></p>
<p id="meta" class="muted"></p>
<button id="refresh" type="button">Ricontrolla</button>
</main>
<script nonce="__CSP_NONCE__">
(function(){
'use strict';
var nonce=null,token=null;
var $=function(id){return document.getElementById(id);};
var fixCmd=$('fixcmd').getAttribute('data-cmd')||'';
var TONES={ready:'ok',idle_ready:'ok',degraded:'warn',unknown:'warn',misconfigured:'fail',disconnected:'fail',connected_not_enabled:'fail'};
function setTone(t){$('verdict').className='verdict'+(t?' '+t:'');}
function showFix(show){
  if(show)$('fixcmd').textContent=fixCmd;
  $('fixbox').hidden=!(show&&fixCmd);
}
function fmtTime(s){
  var d=new Date(s);
  if(isNaN(d.getTime()))return s;
  try{return d.toLocaleTimeString('it-IT');}catch(e){return s;}
}
function render(r){
  $('headline').textContent=r.headline||'';
  $('action').textContent=r.action||'';
  setTone(TONES[r.verdict]||'');
  var box=$('rungs');
  while(box.firstChild)box.removeChild(box.firstChild);
  var anyEvidence=false;
  (r.rungs||[]).forEach(function(g){
    var row=document.createElement('div');row.className='rung';
    var dot=document.createElement('span');
    dot.className='dot'+((g.status==='ok'||g.status==='warn'||g.status==='fail')?' '+g.status:'');
    var body=document.createElement('div');
    var m=document.createElement('p');m.textContent=g.operator_message||'';body.appendChild(m);
    var a=document.createElement('p');a.className='act';a.textContent=g.operator_action||'';body.appendChild(a);
    if(g.ambiguous===true){var x=document.createElement('p');x.className='amb';
      x.textContent='Le informazioni disponibili non permettono di indicare una causa unica.';body.appendChild(x);}
    if(g.evidence!==undefined&&g.evidence!==null){
      anyEvidence=true;
      var det=document.createElement('details');var sum=document.createElement('summary');
      sum.textContent='Dettagli tecnici (per l’assistenza)';det.appendChild(sum);
      var pre=document.createElement('pre');pre.textContent=JSON.stringify(g.evidence,null,2);det.appendChild(pre);
      body.appendChild(det);
    }
    row.appendChild(dot);row.appendChild(body);box.appendChild(row);
  });
  showFix(r.verdict==='misconfigured'||r.verdict==='unknown');
  var hint=$('hint');
  if(!anyEvidence){hint.textContent='Stai vedendo l’esito. Per i dettagli tecnici da dare all’assistenza, apri la diagnosi dal menu VESK vicino all’orologio.';hint.hidden=false;}
  else{hint.hidden=true;}
  var sup=$('support');
  if(r.support_code){sup.textContent='Codice di supporto: '+r.support_code;sup.hidden=false;}
  else{sup.textContent='';sup.hidden=true;}
  var meta='aggiornato alle '+fmtTime(r.generated_at);
  if(r.binary_version)meta+=' · versione '+r.binary_version;
  $('meta').textContent=meta;
}
function down(){
  $('headline').textContent='Il servizio VESK non risponde su questo computer';
  $('action').textContent='Riavvia il servizio VESK dal menu in basso a destra, poi riapri questa pagina.';
  setTone('fail');showFix(true);
}
function load(force,retried){
  var btn=$('refresh');btn.disabled=true;btn.textContent='Controllo in corso…';
  var url='/selftest?level='+(token?'full':'verdict')+(force?'&refresh=1':'');
  var headers={};if(token)headers['Authorization']='Bearer '+token;
  var held=!!token;
  return fetch(url,{headers:headers,cache:'no-store',credentials:'omit'}).then(function(res){
    if(res.status===429){$('action').textContent='Troppi controlli ravvicinati — attendi qualche secondo e riprova.';return;}
    if(res.status===401&&held&&!retried){token=null;return 'retry';}
    if(!res.ok)throw new Error('status');
    return res.json().then(render);
  }).catch(down).then(function(again){
    btn.disabled=false;btn.textContent='Ricontrolla';
    if(again==='retry')return load(force,true);
  });
}
function exchange(){
  if(!nonce)return Promise.resolve();
  var n=nonce;nonce=null;
  return fetch('/doctor/session',{method:'POST',headers:{'X-Doctor-Nonce':n},cache:'no-store',credentials:'omit'})
    .then(function(res){if(!res.ok)return null;return res.json();})
    .then(function(b){if(b&&typeof b.token==='string')token=b.token;})
    .catch(function(){});
}
var m=/(?:^|[#&])n=([A-Za-z0-9_]+)/.exec(location.hash||'');
if(m){nonce=m[1];try{history.replaceState(null,'',location.pathname);}catch(e){}}
$('refresh').addEventListener('click',function(){load(true);});
$('copy').addEventListener('click',function(){
  var b=$('copy');
  var done=function(t){b.textContent=t;setTimeout(function(){b.textContent='Copia comando';},2500);};
  var select=function(){var r=document.createRange();r.selectNodeContents($('fixcmd'));
    var s=window.getSelection();s.removeAllRanges();s.addRange(r);done('Selezionato — premi Ctrl+C');};
  if(navigator.clipboard&&navigator.clipboard.writeText){
    navigator.clipboard.writeText(fixCmd).then(function(){done('Copiato ✓');},select);
  }else{select();}
});
exchange().then(function(){load(false);});
})();
</script>
</body>
</html>
)PAGE";

// Changes the text in place. The search string must not be empty: find would then match at each
// position and the loop might not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so a replacement that contains the search string isn't
    // expanded again and the loop ends.
    at += to.size();
  }
}

// Works in a single pass, so the ampersands it adds aren't escaped a second time: a&< becomes
// a&amp;&lt;. The browser decodes the entities when the script reads the attribute, so the
// operator copies the original command.
std::string escape_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // The repair command does contain single quotes, around =https. Escaping them as well makes
      // the result fit an attribute in either quoting style.
      case '\'': out += "&#39;"; break;
      // Bytes of multi-byte UTF-8 characters come through here unchanged, since none of them
      // equals an ASCII character.
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Expects a bare host name, because the scheme and the path are added here; the host goes into the
// shell line without quoting.
std::string repair_command(std::string_view upgrade_host) {
  // Without a host there is no command to offer, and the empty result tells the page to hide the
  // box.
  if (upgrade_host.empty()) return {};
  // The -f option makes curl fail on an HTTP error instead of piping the error page into the
  // shell. The --proto limit also holds for the redirects that -L follows, so the script can't
  // arrive over plain HTTP.
  return "curl -fsSL --proto '=https' https://" + std::string(upgrade_host) +
         "/releases/drovane-upgrade.sh | sudo sh";
}

// The nonce has to be the one sent in the response's Content-Security-Policy header, or the
// browser will refuse the inline style and script. The help text goes in unescaped as element
// content, so it must already be valid HTML.
std::string render_page(std::string_view csp_nonce, std::string_view repair_help, std::string_view repair_cmd) {
  // Works on a copy, as the template is constant and shared by all calls.
  std::string page(kTemplate);
  // Fills two places, the style tag and the script tag.
  replace_all(page, "__CSP_NONCE__", csp_nonce);
  // The command goes in as an attribute; the script only ever sets it as text.
  replace_all(page, "__FIX_CMD__", escape_attribute(repair_cmd));
  // Comes last, so a placeholder name that happened to occur in the help text would stay as
  // written instead of being filled by an earlier step.
  replace_all(page, "__AIUTO_SHELL__", repair_help);
  return page;
}

}  // namespace vesk::doctor_server
