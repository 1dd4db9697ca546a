/*
 * Turns the command-line words into one mode of the interpreter and returns the process exit
 * status. vok_main tests the words in a fixed order: -e first, then the no-argument case, then
 * flags that need a following word, and finally single-word flags. Any first word that nothing
 * matched is taken as a script path. Every mode that runs code makes its own fresh run state,
 * prints that state's error itself and turns failure into status 1. Modes this build lacks answer
 * through not_available with status 2.
 */
#include "app/cli.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/prompt.h"
#include "core/limits.h"
#include "core/run_state.h"
#include "core/runner.h"
#include "platform/platform.h"
#include "web/cgi.h"
#include "web/fastcgi.h"
#include "web/http_server.h"

namespace vok {

namespace {

// print_usage prints these entries verbatim and in order after the version line. Each entry
// carries its own newline, so an entry without a trailing newline would join the next one.
constexpr const char* kUsageLines[] = {
    "用法：\n",
    "  vok <文件.vok>               执行脚本文件\n",
    "  vok -e \"代码\"               直接执行一段代码\n",
    "  vok -c <文件.vok>            只做语法检查，不执行\n",
    "  vok --检查 <文件.vok>        同 -c\n",
    "  vok -p <脚本> <输出>        生成内嵌脚本的独立 exe\n",
    "  vok --打包 <脚本> <输出>    同 -p\n",
    "  vok --打包界面 <目录> <输出.exe> [--页 /index.html] [--窗口 1200,800]\n",
    "                             [--带浏览器 <chrome目录>] [--不带内核]\n",
    "                             把整个站点目录和界面一起打进 exe，双击即开窗口\n",
    "                             默认就把已装的图形内核复制到 exe 旁边 moq\\<内核>\\，\n",
    "                             目标机双击直接用这份内核，版本锁死；不想要加 --不带内核\n",
    "  vok --dump-token <文件>      打印词法单元流\n",
    "  vok --dump-ast <文件>        打印语法树\n",
    "  vok -i                       强制进入交互模式\n",
    "  vok -v / -h                  版本 / 本帮助\n",
    "  vok                         交互模式（管道输入时读全部脚本）\n",
    "\nWeb 部署：\n",
    "  vok --serve [端口] [--根 目录]   内置 HTTP 服务器（默认 8080，目录 .）\n",
    "      --跟随链接（或 --follow-links）时也发送经符号链接指向根目录以外的文件\n",
    "      环境变量 VOK_WEB_MAX_CONN 限制同时打开的连接数（默认 10000，超出的连接得到 503）\n",
    "      SIGTERM 或 Ctrl+C 时不再接受新连接，等正在处理的请求完成（最多 10 秒）后退出\n",
    "  vok --fcgi [端口] [--根 目录]    FastCGI 服务器，给 nginx/Apache 用（默认 9000）\n",
    "  vok --fcgi-stdio [--根 目录]     FastCGI 标准输入输出模式，给 IIS 用\n",
    "  vok --cgi [--根 目录]            传统 CGI 模式，给 IIS 的 CgiModule 用\n",
    "      --fcgi 默认只监听 127.0.0.1；加 --监听 0.0.0.0（或 --listen 地址）才对外开放\n",
    "      环境变量 VOK_FCGI_ALLOWED=地址1,地址2 时只接受这些 IPv4 地址的连接\n",
    "\n图形化程序（界面用 HTML/CSS/JS，逻辑用 .vok）：\n",
    "  vok --gui [端口] [--根 目录] [--窗口 1200,800] [--页 /index.html] [--浏览器 exe]\n",
    "      以 app 窗口（无地址栏）打开界面，关闭窗口程序即退出；端口被占用会自动往上找\n",
    "      环境变量 VOK_BROWSER 也可以指定浏览器\n",
};

void print_usage() {
    std::printf("Vok语言 vok %s —— 中文脚本解释器\n", kVersion);
    for (const char* line : kUsageLines) std::fputs(line, stdout);
}

// Modes this build cannot run yet answer with one line and status 2.
int not_available(const std::string& what) {
    std::fprintf(stderr, "vok：%s 在此版本中尚不可用\n", what.c_str());
    return 2;
}

// The final false asks run_text for a full run. The prompt passes true to get only the syntax
// check. An error of any kind becomes status 1 once print_run_error has reported it.
int run_code_string(const std::string& code) {
    RunStatePtr rs = new_run_state();
    if (!rs) return report_no_run_state();
    if (run_text(*rs, code.c_str(), "<命令行>", false) != 0) {
        print_run_error(*rs);
        return 1;
    }
    return 0;
}

// With check_only the file is parsed but not run. The confirmation line goes to stdout only when
// the check passes; on failure the run state's error is printed and the status is 1.
int run_script(const std::string& path, bool check_only) {
    RunStatePtr rs = new_run_state();
    if (!rs) return report_no_run_state();
    if (run_file(*rs, path.c_str(), check_only) != 0) {
        print_run_error(*rs);
        return 1;
    }
    if (check_only) std::printf("语法检查通过：%s\n", path.c_str());
    return 0;
}

int dump_file(const std::string& path, bool tree) {
    std::string text;
    // A file that cannot be read is reported with kCannotOpenFile formatted with the path, plus a
    // newline the format lacks. No run state is created in that case.
    if (!read_script_file(path, text)) {
        std::fprintf(stderr, kCannotOpenFile, path.c_str());
        std::fputc('\n', stderr);
        return 1;
    }
    RunStatePtr rs = new_run_state();
    if (!rs) return report_no_run_state();
    // tree selects the syntax-tree listing, otherwise the token stream; both go to stdout. Once
    // the file has been read the status is always 0.
    if (tree) dump_syntax_tree_of_file(*rs, text.c_str(), path.c_str(), stdout);
    else dump_tokens_of_file(*rs, text.c_str(), path.c_str(), stdout);
    return 0;
}

// vok --serve [port] [--根 root] [--跟随链接]: the built-in HTTP server.
int serve_command(std::span<const std::string> args) {
    // Words are scanned from index 2 because args[1] is "--serve" itself. Unknown words are
    // ignored, and a later port word overrides an earlier one.
    int port = 8080;
    std::string root = ".";
    HttpServeOptions options;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --根 takes the next word only when one exists; as the last word it matches nothing and is
        // ignored.
        if ((a == "--根" || a == "--root") && i + 1 < args.size()) root = args[++i];
        else if (a == "--跟随链接" || a == "--follow-links") options.follow_links = true;
        else if (!a.empty() && a[0] >= '0' && a[0] <= '9') port = std::atoi(a.c_str());
    }
    return serve_http(port, root.c_str(), options);
}

// vok --fcgi [port] [--根 root] [--监听 address], --fcgi-stdio [--根 root]
// and --cgi [--根 root]: the front ends behind another web server.
int gateway_command(std::span<const std::string> args) {
    // Port and listen address are parsed for all three modes, but only --fcgi uses them;
    // --fcgi-stdio and --cgi use only the root.
    int port = 9000;
    std::string root = ".";
    FastcgiListen listen;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--根" || a == "--root") && i + 1 < args.size()) root = args[++i];
        else if ((a == "--监听" || a == "--listen") && i + 1 < args.size()) listen.address = args[++i];
        else if (!a.empty() && a[0] >= '0' && a[0] <= '9') port = std::atoi(a.c_str());
    }
    if (args[1] == "--fcgi") return serve_fastcgi_tcp(port, root.c_str(), listen);
    if (args[1] == "--fcgi-stdio") return serve_fastcgi_stdio(root.c_str());
    // vok_main calls this only for --fcgi, --fcgi-stdio and --cgi, so reaching this line means
    // --cgi.
    return serve_cgi(root.c_str());
}

}  // namespace

int vok_main(std::span<const std::string> args) {
    const size_t argc = args.size();
    // arg does no bounds check; every use below is guarded by an argc test or by argc being at
    // least 2.
    auto arg = [&](size_t i) -> const std::string& { return args[i]; };

    // Words after the code string are ignored.
    if (argc >= 3 && arg(1) == "-e") return run_code_string(arg(2));
    // With no arguments the mode comes from the surroundings. A non-empty GATEWAY_INTERFACE or
    // REQUEST_METHOD means a CGI request served from the current directory. Otherwise a
    // non-terminal stdin means FastCGI over stdio, and a terminal gets the interactive prompt.
    if (argc == 1) {
        auto gateway = platform::env_value("GATEWAY_INTERFACE");
        auto method = platform::env_value("REQUEST_METHOD");
        if ((gateway && !gateway->empty()) || (method && !method->empty())) return serve_cgi(".");
        if (!platform::stdin_is_terminal()) return serve_fastcgi_stdio(".");
        return interactive_prompt();
    }
    // Tested before the count checks, so the package word gives status 2 whatever follows it.
    if (arg(1) == "包" || arg(1) == "pkg") return not_available("包管理");
    if (argc >= 3) {
        if (arg(1) == "-c" || arg(1) == "--检查") return run_script(arg(2), true);
        if (arg(1) == "--dump-token") return dump_file(arg(2), false);
        if (arg(1) == "--dump-ast") return dump_file(arg(2), true);
    }
    // The packing flags need a script and an output. With fewer words they match nothing here and
    // reach the last line as a script path.
    if (argc >= 4) {
        if (arg(1) == "-p" || arg(1) == "--打包") return not_available("打包");
        if (arg(1) == "--打包界面" || arg(1) == "--pack-gui") return not_available("打包界面");
    }
    const std::string& first = arg(1);
    if (first == "-v" || first == "--version") {
        std::printf("Vok语言 vok %s\n", kVersion);
        return 0;
    }
    if (first == "-h" || first == "--help") {
        print_usage();
        return 0;
    }
    if (first == "-i" || first == "--交互") return interactive_prompt();
    if (first == "--gui" || first == "--界面") return not_available("图形界面");
    if (first == "--serve") return serve_command(args);
    if (first == "--fcgi" || first == "--fcgi-stdio" || first == "--cgi") return gateway_command(args);
    // Every first word not matched above, an unknown flag included, is run as a script path.
    return run_script(first, false);
}

}  // namespace vok
