// MD5 (through the md5 builtin) and SHA-256 against published test vectors
// and inputs around the padding edges: a tail of 55 bytes still takes the
// length in its own block, 56 to 63 need a second block, 64 a whole one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/all_builtins.h"
#include "core/run_state.h"
#include "lib/sha256.h"

namespace vok {
namespace {

// One row of the shared table: the input bytes, the expected lowercase hex MD5, and the expected
// hex SHA-256 where one is checked.
struct Vector {
    std::string input;
    const char* md5;
    const char* sha256;  // null where no SHA-256 vector is checked
};

// Builds the runs of 'a' used for the lengths around the 55/56/64-byte padding edges and the
// one-million-byte case.
std::string a_times(size_t n) { return std::string(n, 'a'); }

// A function-local static, so the table is built once, on the first call, and both digest tests
// then read the same rows.
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> table = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
         nullptr},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", nullptr},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "03dd8807a93175fb062dfb55dc7d359c", "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {a_times(55), "ef1772b6dff9a122358552954ad0df65", "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {a_times(56), "3b0c8ac703f828b04c6c197006d17218", "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {a_times(57), "652b906d60af96844ebd21b674f35e93", "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
        {a_times(63), "b06521f39153d618550606be297466d5", "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {a_times(64), "014842d480b571495a4a0363793f7367", "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {a_times(65), "c743a45e0d2e6a95cb859adae0248435", "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {a_times(119), "8a7bd0732ed6a28ce75f6dabc90e1613", "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {a_times(120), "5f61c0ccad4cac44c75ff505e1f1e537", "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {a_times(128), "e510683b3f5ffe4093d021808bc6ff70", "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
        {a_times(1000000), "7707d6ae4e027c70eea2a935c2296f21",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff\x80", 3), "4fd64cb80c3f86e1e9d0f559af8b370f", nullptr},
    };
    return table;
}

// Each test gets a fresh run state with every builtin registered, so md5 is reached by name the
// way a script would reach it.
class DigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        rs_ = new_run_state();
        // Must be set before any call: with it, a raised error throws ScriptUnwind, which md5_call
        // catches. Without it, the process prints the error and exits, as RaiseErrorUnprotected
        // shows.
        rs_->protected_active = true;
        register_all_builtins(*rs_);
    }

    // The md5 builtin's result, or the message it raised.
    std::string md5_call(std::vector<Value*> args) {
        // A null result means md5 was never registered; that case becomes a string the comparisons
        // will reject.
        Value* b = lookup_builtin(*rs_, "md5");
        if (!b) return "<no md5>";
        try {
            // The builtin's count is its index into rs_->builtins, and its function is called
            // directly with the argument list, bypassing any script.
            Value* v = rs_->builtins[b->count].fn(*rs_, args);
            if (v->kind != Kind::String) return "<not a string>";
            // The result is built from the pointer and the byte length in count, not read up to a
            // NUL, so the NUL, 0xFF and 0x80 row keeps all three bytes.
            return std::string(v->as.s, static_cast<size_t>(v->count));
        } catch (const ScriptUnwind&) {
            // raise_script_error fills error_text before throwing, so the argument-check tests can
            // compare the message text itself.
            return rs_->error_text;
        }
    }
    // Wraps the bytes as exactly one string argument, the only call shape md5 accepts.
    std::string md5_of(const std::string& bytes) { return md5_call({new_string(*rs_, bytes)}); }

    RunStatePtr rs_;
};

TEST_F(DigestTest, Md5MatchesPublishedAndPaddingEdgeVectors) {
    // The length in the failure message tells the rows apart, since many inputs differ only in how
    // many 'a's they hold.
    for (const Vector& v : vectors()) EXPECT_EQ(md5_of(v.input), v.md5) << "length " << v.input.size();
}

TEST_F(DigestTest, Md5Messages) {
    // Zero arguments and two arguments share the count message. A single non-string argument gets
    // the type message instead.
    EXPECT_EQ(md5_call({}), "md5 需要 1 个参数：字符串");
    EXPECT_EQ(md5_call({new_string(*rs_, "a"), new_string(*rs_, "b")}), "md5 需要 1 个参数：字符串");
    EXPECT_EQ(md5_call({new_int(*rs_, 1)}), "md5 的参数应为字符串");
}

// Runs the SHA-256 function without a run state, skipping rows whose sha256 is null.
TEST(DigestSha256, MatchesPublishedAndPaddingEdgeVectors) {
    for (const Vector& v : vectors()) {
        if (!v.sha256) continue;
        EXPECT_EQ(sha256_hex(v.input), v.sha256) << "length " << v.input.size();
    }
}

// Feeding the bytes in pieces of any size must not change the digest: this
// covers a block filled across calls and a call that ends on a block edge.
TEST(DigestSha256, PiecesGiveTheSameDigest) {
    std::string data;
    // Byte i is i*7+3 cut to eight bits, so the values wrap. For example, i=40 gives 283, which is
    // stored as 27.
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
    // Length 0 means the inner loop never calls update, so finish on an untouched hasher must
    // still equal the digest of the empty input.
    for (size_t length : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 300}) {
        std::string_view bytes(data.data(), length);
        std::array<uint8_t, 32> whole = sha256(bytes);
        // A piece of 3 never lines up with a 64-byte block. A piece of 64 lands exactly on each
        // block edge. A piece of 65 carries one byte into the next block.
        for (size_t piece : {1, 3, 55, 64, 65}) {
            Sha256 h;
            // substr clamps the last piece. For example, length 127 in pieces of 64 feeds 64
            // bytes, then 63.
            for (size_t at = 0; at < length; at += piece) h.update(bytes.substr(at, piece));
            EXPECT_EQ(h.finish(), whole) << "length " << length << ", pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace vok
