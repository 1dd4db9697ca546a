// The bridge script: page JavaScript that installs window.vok, the object
// through which a page of a desktop site asks its host window for message
// boxes, file and folder dialogs and closing the window. The host gets it
// as an init script, and HTML responses get it injected (web_request.cpp)
// while a native window is open, so it must be safe to run twice.
#pragma once

namespace vok {

// Transports in order of preference: the embedded-browser message channel
// of a WebView2 host, a WebKit message handler named "vok", a host-supplied
// global mbQuery function. Without any of them every call rejects.
inline constexpr const char kBridgeScript[] =
    "(function(){\n"
    "if(window.vok&&window.vok.__v)return;\n"
    "var send=null;\n"
    "if(window.chrome&&window.chrome.webview&&window.chrome.webview.postMessage){\n"
    "send=function(m){window.chrome.webview.postMessage(m);};\n"
    "}else if(window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.vok&&"
    "window.webkit.messageHandlers.vok.postMessage){\n"
    "send=function(m){window.webkit.messageHandlers.vok.postMessage(m);};\n"
    "}else if(typeof window.mbQuery==='function'){\n"
    "send=function(m){window.mbQuery(7,m,function(cm,resp){try{\n"
    "var id=JSON.parse(m).id;\n"
    "var v=(resp===null||resp===undefined||resp==='')?null:JSON.parse(resp);\n"
    "window.vok.hui(id,v);\n"
    "}catch(e){}});};\n"
    "}\n"
    "var pending={},counter=0;\n"
    "function ask(ming,can){return new Promise(function(resolve,reject){\n"
    "if(!send){reject(new Error('当前不是Vok语言窗口'));return;}\n"
    "counter++;pending[counter]=resolve;\n"
    "send(JSON.stringify({id:counter,ming:ming,can:can===undefined?null:can}));\n"
    "});}\n"
    "window.vok={__v:1,\n"
    "hui:function(id,zhi){if(Object.prototype.hasOwnProperty.call(pending,id)){"
    "var r=pending[id];delete pending[id];r(zhi);}},\n"
    "tishi:function(w){return ask('tishi',{wen:String(w)});},\n"
    "queren:function(w){return ask('queren',{wen:String(w)});},\n"
    "xuanwenjian:function(lx){return ask('xuanwenjian',{leixing:lx||''});},\n"
    "xuanmulu:function(){return ask('xuanmulu',null);},\n"
    "tuichu:function(){return ask('tuichu',null);}\n"
    "};\n"
    "})();\n";

}  // namespace vok
