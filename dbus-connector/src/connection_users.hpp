#pragma once

// Which local user made each connection to the bus, as the bus daemon tells it when asked. The bus gives a
// connection its unique name for the connection's whole life and never gives it to another, so one answer
// holds for every call the connection makes: a connection is asked about once at a time, its calls wait
// behind that one question, each connection's for itself, and the answer is remembered. A connection
// forgotten to make room is asked about again by its next call.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vandrel::dbus {

struct ConnectionBounds {
    // Connections remembered or being asked about at once. A connection whose user is known gives its
    // place to a new one, the one that called least recently first; one being asked about keeps it.
    std::size_t connections = 1;
    // Calls of one connection that wait behind the question about it, the first one included.
    std::size_t calls_per_connection = 1;
};

template <class Call>
class ConnectionUsers {
  public:
    // The bus's word on a connection: its user, or none when the connection had left before it was asked.
    using User = std::optional<uid_t>;

    enum class Step {
        // The connection's user is known (`Taken::user`): the call is answered now.
        Known,
        // The connection is new: the bus is to be asked about it, and the call waits for the answer.
        Ask,
        // The call waits behind the question already asked about its connection.
        Wait,
        // Refused: its connection's calls fill their places already, or every place is held by a connection
        // being asked about.
        Busy,
    };
    struct Taken {
        Step step;
        User user;
    };

    explicit ConnectionUsers(ConnectionBounds bounds) : bounds_(bounds) {
        index_.reserve(bounds_.connections);
    }

    // Takes a call of the connection `sender`; the call is moved from on `Ask` and `Wait` only.
    Taken take(std::string_view sender, Call& call) {
        if (auto found = index_.find(sender); found != index_.end()) {
            auto connection = found->second;
            if (!connection->asking) {
                known_.splice(known_.end(), known_, connection);
                return {Step::Known, connection->user};
            }
            if (connection->waiting.size() >= std::max<std::size_t>(bounds_.calls_per_connection, 1)) {
                return {Step::Busy, std::nullopt};
            }
            connection->waiting.push_back(std::move(call));
            return {Step::Wait, std::nullopt};
        }
        if (index_.size() >= bounds_.connections) {
            if (known_.empty()) {
                return {Step::Busy, std::nullopt};
            }
            index_.erase(std::string_view(known_.front().name));
            known_.pop_front();
        }
        auto& connection = asking_.emplace_back(Connection{std::string(sender), std::nullopt, {}, true});
        try {
            index_.emplace(std::string_view(connection.name), std::prev(asking_.end()));
        } catch (...) {
            asking_.pop_back();
            throw;
        }
        connection.waiting.push_back(std::move(call));
        return {Step::Ask, std::nullopt};
    }

    // The bus told the user of `sender`: it is remembered, and the calls that waited for it are handed back
    // in their order.
    std::vector<Call> told(std::string_view sender, User user) {
        auto found = index_.find(sender);
        if (found == index_.end() || !found->second->asking) {
            return {};
        }
        auto connection = found->second;
        connection->user = user;
        connection->asking = false;
        known_.splice(known_.end(), asking_, connection);
        return std::exchange(connection->waiting, {});
    }

    // The question about `sender` failed: the connection is forgotten, so that its next call asks again, and
    // the calls that waited are handed back in their order.
    std::vector<Call> not_told(std::string_view sender) {
        auto found = index_.find(sender);
        if (found == index_.end() || !found->second->asking) {
            return {};
        }
        auto connection = found->second;
        auto calls = std::exchange(connection->waiting, {});
        index_.erase(found);
        asking_.erase(connection);
        return calls;
    }

    // Connections remembered or being asked about.
    std::size_t size() const { return index_.size(); }

    void clear() {
        index_.clear();
        known_.clear();
        asking_.clear();
    }

  private:
    struct Connection {
        std::string name;
        User user;
        std::vector<Call> waiting;
        bool asking = false;
    };
    using List = std::list<Connection>;

    ConnectionBounds bounds_;
    // Connections whose user is known, the one that called least recently first.
    List known_;
    List asking_;
    // The keys point into the connections' own names, which stay put while their node is listed: moving a
    // node between the lists moves no element.
    std::unordered_map<std::string_view, typename List::iterator> index_;
};

}  // namespace vandrel::dbus
