// Rewrites a checkpoint over and over, each version one row longer, until it is killed.
// The atomic-write test kills it at random moments and inspects what is left.
#include <cstdio>
#include <string>

#include "engine/rank_engine/checkpoint.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tallyo-checkpoint-writer CHECKPOINT\n");
        return 2;
    }
    const std::filesystem::path path = argv[1];
    std::set<std::string> completed;
    std::vector<tallyo::engine::Result> results;
    for (int row = 2;; ++row) {
        tallyo::engine::Result result;
        result.row_number = row;
        result.keyword = "키워드 " + std::to_string(row) + std::string(200, 'x');
        result.mid = std::to_string(1000000 + row);
        result.status = "발견";
        result.rank = std::to_string(row);
        completed.insert(std::to_string(row) + "||k|" + result.mid + "|");
        results.push_back(std::move(result));
        tallyo::engine::save_checkpoint(path, completed, results);
        if (row == 2) {
            std::printf("started\n");
            std::fflush(stdout);
        }
    }
}
